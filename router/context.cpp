#include "router/context.h"

#include <string>

#include "router/mode.h"

namespace rp::router {

void response::set_status(int code) {
  if (code <= 0 || code == status_) return;
  if (written_) {
    debug_print("[WARNING] Headers were already written. Wanted to override status code " +
                std::to_string(status_) + " with " + std::to_string(code));
  }
  status_ = code;
}

void response::write_header_now() {
  if (written_) return;
  written_ = true;
  writer_.write_header(status_);
}

// The head is settled when the call is made, which is when it is awaited: these pass the
// server's awaitable through rather than wrap it in a coroutine frame of their own.
base::maybe_ready<http::io_result> response::write(std::string_view data) {
  write_header_now();
  return writer_.write(data);
}

asio::awaitable<http::io_result> response::write_file(int fd, std::int64_t offset,
                                                      std::int64_t count) {
  write_header_now();
  return writer_.write_file(fd, offset, count);
}

asio::awaitable<std::error_code> response::flush() {
  write_header_now();
  return writer_.flush();
}

asio::awaitable<std::unique_ptr<http::raw_connection>> response::take_over(std::error_code& ec) {
  written_ = true;
  co_return co_await writer_.take_over(ec);
}

// The last link is handed back as it is, without a frame of this function around it: nothing
// runs after it, whatever it does.
asio::awaitable<void> context::next() {
  const std::size_t following = index_ + 1;
  if (following + 1 == chain_->size()) {
    index_ = following;
    return (*chain_)[following](*this);
  }
  return run_rest();
}

asio::awaitable<void> context::run_rest() {
  for (++index_; index_ < chain_->size(); ++index_)
    co_await (*chain_)[index_](*this);
}

}  // namespace rp::router
