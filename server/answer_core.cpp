#include "server/answer_core.h"

#include "base/failure.h"
#include "base/log.h"
#include "http/ascii.h"
#include "http/errors.h"
#include "http/file_copy.h"
#include "http/status.h"

namespace rp::server {
namespace {

// Body bytes held back before the head goes out.
constexpr std::size_t hold_capacity = 2048;

template <class T>
asio::awaitable<T> ready(T value) {
  co_return value;
}

bool cannot_send_directly(const http::io_result& sent) {
  return sent.bytes == 0 &&
         (sent.ec == std::errc::invalid_argument || sent.ec == std::errc::function_not_supported);
}

}  // namespace

void answer_core::write_header(int status) {
  if (taken_over_ || wrote_header_) return;
  if (status < 100 || status > 999)
    throw base::failure("invalid WriteHeader code " + std::to_string(status));
  if (status < 200 && status != 101) {
    sink_.interim(status, header_);
    return;
  }
  wrote_header_ = true;
  status_ = status;
  std::string_view length = header_.get("Content-Length");
  if (length.empty()) return;
  if (http::parse_decimal(length, declared_length_)) return;
  base::log_line("http: invalid Content-Length of \"" + std::string(length) + "\"");
  header_.remove("Content-Length");
}

asio::awaitable<http::io_result> answer_core::write(std::string_view data) {
  if (taken_over_) co_return http::io_result{0, http::error::connection_taken_over};
  if (!wrote_header_) write_header(200);
  if (!http::body_allowed_for_status(status_))
    co_return http::io_result{0, http::error::body_not_allowed};
  written_ += static_cast<std::int64_t>(data.size());
  if (declared_length_ != -1 && written_ > declared_length_)
    co_return http::io_result{0, http::error::content_length_exceeded};
  const std::size_t total = data.size();
  while (data.size() > hold_capacity - held_.size()) {
    std::error_code ec;
    if (held_.empty()) {
      ec = co_await emit(data);
      data = {};
    } else {
      std::size_t n = hold_capacity - held_.size();
      held_.append(data.substr(0, n));
      data.remove_prefix(n);
      ec = co_await emit_held();
    }
    if (ec) co_return http::io_result{0, ec};
  }
  held_.append(data);
  co_return http::io_result{total, {}};
}

bool answer_core::sends_body() const {
  return method_ != "HEAD" && http::body_allowed_for_status(status_);
}

// The sink's awaitable is handed back without a frame of this function's own; `body_bytes` must
// stay valid until it has been awaited.
asio::awaitable<std::error_code> answer_core::emit(std::string_view body_bytes, bool last) {
  std::error_code ec;
  if (!head_sent_) ec = send_head(body_bytes);
  if (ec || method_ == "HEAD" || body_bytes.empty()) return ready(ec);
  return sink_.data(body_bytes, last);
}

// The held bytes move to `sending_`, which keeps them while the sink takes them, so the hold is
// empty at once and no frame of this function's own waits to clear it.
asio::awaitable<std::error_code> answer_core::emit_held(bool last) {
  sending_.clear();
  sending_.swap(held_);
  return emit(sending_, last);
}

std::error_code answer_core::send_head(std::string_view first_body) {
  head_sent_ = true;
  facts_ = {method_, status_, handler_done_, first_body, declared_length_};
  const bool last =
      handler_done_ && (first_body.empty() || !sends_body()) && trailers_.fields().empty();
  return sink_.head(header_, facts_, last);
}

// Hands the chosen way's awaitable back without a frame of this function's own.
asio::awaitable<http::io_result> answer_core::write_file(int fd, std::int64_t offset,
                                                         std::int64_t count) {
  if (count <= 0) return ready(http::io_result{});
  if (!wrote_header_ && !taken_over_) write_header(200);
  const bool direct = !taken_over_ && sink_.sends_files() && declared_length_ != -1 && sends_body();
  if (!direct) return http::copy_file_through(*this, fd, offset, count);
  if (written_ + count > declared_length_)
    return ready(http::io_result{0, http::error::content_length_exceeded});
  return send_file(fd, offset, count);
}

asio::awaitable<http::io_result> answer_core::send_file(int fd, std::int64_t offset,
                                                        std::int64_t count) {
  std::error_code ec;
  if (!held_.empty()) ec = co_await emit_held();
  if (!ec && !head_sent_) ec = send_head({});
  if (ec) co_return http::io_result{0, ec};
  const bool last = written_ + count == declared_length_ && trailers_.fields().empty();
  http::io_result sent = co_await sink_.file(fd, offset, count, last);
  if (cannot_send_directly(sent))
    co_return co_await http::copy_file_through(*this, fd, offset, count);
  written_ += static_cast<std::int64_t>(sent.bytes);
  co_return sent;
}

asio::awaitable<std::error_code> answer_core::flush() {
  if (taken_over_) co_return http::error::connection_taken_over;
  if (!wrote_header_) write_header(200);
  if (!held_.empty()) {
    if (std::error_code ec = co_await emit_held()) co_return ec;
  }
  if (!head_sent_) {
    if (std::error_code ec = send_head({})) co_return ec;
  }
  co_return co_await sink_.flush();
}

asio::awaitable<std::unique_ptr<http::raw_connection>> answer_core::take_over(std::error_code& ec) {
  if (taken_over_) {
    ec = http::error::connection_taken_over;
    co_return nullptr;
  }
  if (wrote_header_) ec = co_await flush();
  std::unique_ptr<http::raw_connection> taken = co_await sink_.take_over(ec);
  taken_over_ = taken != nullptr;
  co_return taken;
}

// Nothing of an abandoned answer has gone out: it becomes a plain 500 with no body.
void answer_core::restart_as_failure() {
  header_.clear();
  trailers_.clear();
  held_.clear();
  status_ = 500;
  wrote_header_ = true;
  declared_length_ = -1;
  written_ = 0;
  sink_.restarted_as_failure();
}

asio::awaitable<std::error_code> answer_core::finish() {
  if (taken_over_) co_return std::error_code{};
  if (abandoned_ && head_sent_) {
    co_await sink_.abandon();
    co_return make_error_code(http::error::answer_abandoned);
  }
  if (abandoned_) restart_as_failure();
  if (!wrote_header_) write_header(200);
  handler_done_ = true;
  co_await sink_.handler_returned();
  std::error_code ec;
  if (!held_.empty()) ec = co_await emit_held(trailers_.fields().empty());
  if (!ec && !head_sent_) ec = send_head({});
  if (!ec) ec = co_await sink_.end(trailers_, written_);
  co_return ec;
}

}  // namespace rp::server
