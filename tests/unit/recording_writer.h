#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "http/answer_writer.h"
#include "http/file_copy.h"

namespace rp::test_support {

// What reaches the client: the status and header lines as they were when the head went out,
// and the body bytes. The head goes out once; later statuses are ignored, as on the wire.
class recording_writer : public http::answer_writer {
 public:
  http::header_map& header() override { return header_; }
  http::header_map& trailers() override { return trailers_; }

  void write_header(int status) override {
    if (written_) return;
    written_ = true;
    status_sent = status;
    header_sent = header_;
  }
  bool header_written() const override { return written_; }

  base::maybe_ready<http::io_result> write(std::string_view data) override {
    write_header(200);
    body += data;
    return http::io_result{data.size(), {}};
  }
  asio::awaitable<http::io_result> write_file(int fd, std::int64_t offset,
                                              std::int64_t count) override {
    co_return co_await http::copy_file_through(*this, fd, offset, count);
  }
  asio::awaitable<std::error_code> flush() override {
    write_header(200);
    co_return std::error_code{};
  }
  void abandon() override { abandoned = true; }
  void on_closed(std::function<void()>) override {}
  asio::awaitable<std::unique_ptr<http::raw_connection>> take_over(std::error_code& ec) override {
    ec = std::make_error_code(std::errc::operation_not_supported);
    co_return nullptr;
  }

  int status_sent = 0;
  http::header_map header_sent;
  std::string body;
  bool abandoned = false;

 private:
  http::header_map header_;
  http::header_map trailers_;
  bool written_ = false;
};

}  // namespace rp::test_support
