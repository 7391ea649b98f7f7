#include "base/maybe_ready.h"

#include <string>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace rp::base {
namespace {

// Completes only after a turn of the loop, as a write that had to wait would.
asio::awaitable<std::string> later(std::string text) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return text;
}

asio::awaitable<void> later_void(bool& done) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  done = true;
}

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

TEST(MaybeReady, ValuesComeAtOnceAndTheRestWhenAwaited) {
  maybe_ready<std::string> at_once(std::string("now"));
  ASSERT_TRUE(at_once.ready());
  EXPECT_EQ(at_once.value(), "now");

  maybe_ready<std::string> waiting(later("soon"));
  ASSERT_FALSE(waiting.ready());
  EXPECT_EQ(run(waiting.rest()), "soon");

  // Awaited the plain way, both kinds give their value.
  EXPECT_EQ(run(maybe_ready<std::string>(std::string("a")).as_awaitable()), "a");
  EXPECT_EQ(run(maybe_ready<std::string>(later("b")).as_awaitable()), "b");
}

TEST(MaybeReady, VoidIsDoneOrCarriesItsRest) {
  EXPECT_TRUE(maybe_ready<void>().ready());
  run(maybe_ready<void>().as_awaitable());

  bool done = false;
  maybe_ready<void> waiting(later_void(done));
  ASSERT_FALSE(waiting.ready());
  EXPECT_FALSE(done);
  run(std::move(waiting).as_awaitable());
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace rp::base
