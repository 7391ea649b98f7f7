#include "cmd/reverse_proxy/routes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "cmd/reverse_proxy/settings.h"
#include "tests/unit/recording_writer.h"
#include "tests/unit/scratch_directory.h"

namespace rp::cmd {
namespace {

using test_support::write_file;

// A client that goes away at the first body byte: the file server's write fails by exception.
class failing_writer : public test_support::recording_writer {
 public:
  base::maybe_ready<http::io_result> write(std::string_view) override {
    throw std::runtime_error("client gone");
  }
};

// The static branch answers from the working directory, with the request's own path in place
// before and after, whatever the file server does with it meanwhile.
class StaticDispatch : public test_support::scratch_directory {
 protected:
  void SetUp() override {
    scratch_directory::SetUp();
    settings s;
    s.root = "./";
    set_settings(s);
    write_file("a.txt", "hello");
  }
  void TearDown() override {
    set_settings(settings{});
    scratch_directory::TearDown();
  }

  std::exception_ptr serve(const std::string& path, http::answer_writer& writer) {
    http::request request;
    request.method = "GET";
    request.url.path = path;
    const std::vector<router::handler> chain;
    router::context ctx(request, writer, chain);
    ctx.path = path;
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, dispatch(ctx), [&failure](std::exception_ptr e) { failure = e; });
    io.run();
    EXPECT_EQ(request.url.path, path);
    return failure;
  }
};

TEST_F(StaticDispatch, AnswersFromTheWorkingDirectoryAndPutsThePathBack) {
  test_support::recording_writer writer;
  EXPECT_EQ(serve("//a.txt", writer), nullptr);
  EXPECT_EQ(writer.status_sent, 200);
  EXPECT_EQ(writer.body, "hello");
}

TEST_F(StaticDispatch, PutsThePathBackWhenTheAnswerFails) {
  failing_writer writer;
  EXPECT_NE(serve("//a.txt", writer), nullptr);
}

}  // namespace
}  // namespace rp::cmd
