#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "base/maybe_ready.h"
#include "http/answer_writer.h"
#include "http/header_map.h"
#include "server/answer_sink.h"

namespace rp::server {

// The answer writer that handlers see, for every protocol. It holds back the first 2,048 body
// bytes so that a short answer gets its length and a missing Content-Type can be sniffed,
// checks the declared length, keeps bodies off HEAD answers and statuses without one, turns an
// abandoned answer that sent nothing into a plain 500, and drives the protocol's sink.
class answer_core final : public http::answer_writer {
 public:
  // `method` must outlive the core.
  answer_core(answer_sink& sink, std::string_view method) : sink_(sink), method_(method) {}

  http::header_map& header() override { return header_; }
  http::header_map& trailers() override { return trailers_; }
  void write_header(int status) override;
  bool header_written() const override { return wrote_header_ || taken_over_; }
  base::maybe_ready<http::io_result> write(std::string_view data) override;
  asio::awaitable<http::io_result> write_file(int fd, std::int64_t offset,
                                              std::int64_t count) override;
  asio::awaitable<std::error_code> flush() override;
  void abandon() override { abandoned_ = true; }
  void on_closed(std::function<void()> notify) override { sink_.on_closed(std::move(notify)); }
  asio::awaitable<std::unique_ptr<http::raw_connection>> take_over(std::error_code& ec) override;

  // Completes the answer after the handler has returned. An error means the answer did not
  // reach its end (answer_abandoned for one given up after its head went out).
  asio::awaitable<std::error_code> finish();
  bool taken_over() const { return taken_over_; }

 private:
  bool sends_body() const;
  asio::awaitable<http::io_result> write_past_hold(std::string_view data);
  base::maybe_ready<std::error_code> emit(std::string_view body_bytes, bool last = false);
  base::maybe_ready<std::error_code> emit_held(bool last = false);
  std::error_code send_head(std::string_view first_body);
  asio::awaitable<http::io_result> send_file(int fd, std::int64_t offset, std::int64_t count);
  void restart_as_failure();

  answer_sink& sink_;
  std::string_view method_;
  // What the head was sent with; the sink reads it when its head call is awaited.
  answer_facts facts_;
  http::header_map header_;
  http::header_map trailers_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool head_sent_ = false;
  bool handler_done_ = false;
  bool taken_over_ = false;
  bool abandoned_ = false;
  std::int64_t declared_length_ = -1;
  std::int64_t written_ = 0;
  std::string held_;
  // Held bytes on their way to the sink.
  std::string sending_;
};

}  // namespace rp::server
