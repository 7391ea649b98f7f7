#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "http/answer_writer.h"
#include "http/request.h"

namespace rp::router {

class context;

// A link of a chain: a layer or a final handler. Layers call `context::next` to run the rest.
using handler = std::function<asio::awaitable<void>(context&)>;

// The router's writer over the server's answer writer. It keeps the recorded status (200
// when the request starts), which the access-log line reports, and whether the head has gone
// out; the head goes out with the recorded status at the first body write or flush, or when
// the request ends.
class response final : public http::answer_writer {
 public:
  explicit response(http::answer_writer& writer) : writer_(writer) {}

  http::header_map& header() override { return writer_.header(); }
  http::header_map& trailers() override { return writer_.trailers(); }

  // Records the status. Once the head has gone out only the recorded status changes, and in
  // debug mode a warning says so.
  void set_status(int code);
  void write_header(int code) override { set_status(code); }
  int status() const { return status_; }
  bool written() const { return written_; }
  bool header_written() const override { return written_; }

  void write_header_now();
  base::maybe_ready<http::io_result> write(std::string_view data) override;
  asio::awaitable<http::io_result> write_file(int fd, std::int64_t offset,
                                              std::int64_t count) override;
  asio::awaitable<std::error_code> flush() override;
  void abandon() override { writer_.abandon(); }
  void on_closed(std::function<void()> notify) override { writer_.on_closed(std::move(notify)); }
  // Counts as a sent head; the recorded status stays.
  asio::awaitable<std::unique_ptr<http::raw_connection>> take_over(std::error_code& ec) override;

 private:
  http::answer_writer& writer_;
  int status_ = 200;
  bool written_ = false;
};

// Everything one request carries through its chain.
class context {
 public:
  context(http::request& req, http::answer_writer& answer, const std::vector<handler>& chain)
      : request(req), writer(answer), chain_(&chain) {}
  context(const context&) = delete;
  context& operator=(const context&) = delete;

  // Runs the links after the current one, in order, until the chain ends or is aborted.
  asio::awaitable<void> next();
  // Stops the chain: no further link runs after the current ones return.
  void abort() { index_ = aborted_index; }
  bool aborted() const { return index_ >= aborted_index; }

  http::request& request;
  router::response writer;
  // The catch-all path parameter.
  std::string path;
  // Error messages recorded for the access-log line, in order.
  std::vector<std::string> errors;

 private:
  static constexpr std::size_t aborted_index = static_cast<std::size_t>(-1) / 2;

  asio::awaitable<void> run_rest();

  const std::vector<handler>* chain_;
  std::size_t index_ = static_cast<std::size_t>(-1);
};

}  // namespace rp::router
