/*
 * Buffers and checks one answer, then passes it to the protocol's sink in order. Written bytes
 * gather in held_ until an overflow, a file, a flush or the finish pushes them out, and the head
 * goes ahead of the first of them. wrote_header_ means that the status is chosen, head_sent_ that
 * the sink was given the head; between the two, the answer can still be replaced by a 500. finish
 * has to run after the handler returns, since bytes may still be held. After a take-over the core
 * sends nothing more.
 */
#include "server/answer_core.h"

#include <utility>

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

// Copying instead is possible only when nothing was sent, as the copy starts again at the same
// offset and would repeat bytes.
bool cannot_send_directly(const http::io_result& sent) {
  return sent.bytes == 0 &&
         (sent.ec == std::errc::invalid_argument || sent.ec == std::errc::function_not_supported);
}

}  // namespace

void answer_core::write_header(int status) {
  // The first final status stands; later calls are ignored.
  if (taken_over_ || wrote_header_) return;
  if (status < 100 || status > 999)
    throw base::failure("invalid WriteHeader code " + std::to_string(status));
  // An interim status leaves wrote_header_ false, so a final one can still follow. 101 counts as
  // final because the connection changes protocol after it.
  if (status < 200 && status != 101) {
    sink_.interim(status, header_);
    return;
  }
  wrote_header_ = true;
  status_ = status;
  std::string_view length = header_.get("Content-Length");
  if (length.empty()) return;
  if (http::parse_decimal(length, declared_length_)) return;
  // The length is a view, so the message is built before the field is removed.
  base::log_line("http: invalid Content-Length of \"" + std::string(length) + "\"");
  header_.remove("Content-Length");
}

// Bytes that fit in the hold are taken at once.
base::maybe_ready<http::io_result> answer_core::write(std::string_view data) {
  if (taken_over_) return http::io_result{0, http::error::connection_taken_over};
  if (!wrote_header_) write_header(200);
  if (!http::body_allowed_for_status(status_))
    return http::io_result{0, http::error::body_not_allowed};
  // The bytes are counted before the check, so a refused write still counts. With 10 declared and
  // 8 written, a write of 5 makes 13: none of it is taken, and later writes fail too.
  written_ += static_cast<std::int64_t>(data.size());
  if (declared_length_ != -1 && written_ > declared_length_)
    return http::io_result{0, http::error::content_length_exceeded};
  // The hold never grows beyond its capacity, so this subtraction cannot wrap.
  if (data.size() > hold_capacity - held_.size()) return write_past_hold(data);
  held_.append(data);
  return http::io_result{data.size(), {}};
}

asio::awaitable<http::io_result> answer_core::write_past_hold(std::string_view data) {
  const std::size_t total = data.size();
  // With 2000 bytes held, a write of 100 adds 48, sends the full 2048 and leaves 52 to be held. A
  // write of 5000 also adds 48 and sends the hold, then sends the other 4952 directly, as they
  // exceed an empty hold.
  while (data.size() > hold_capacity - held_.size()) {
    // Bytes that overflow an empty hold go out as they are; else the hold is topped up first.
    const bool hold_empty = held_.empty();
    if (!hold_empty) {
      std::size_t n = hold_capacity - held_.size();
      held_.append(data.substr(0, n));
      data.remove_prefix(n);
    }
    // The exchange empties data, which ends the loop after a direct send.
    base::maybe_ready<std::error_code> emitted =
        hold_empty ? emit(std::exchange(data, {})) : emit_held();
    std::error_code ec;
    if (emitted.ready()) {
      ec = emitted.value();
    } else {
      ec = co_await emitted.rest();
    }
    if (ec) co_return http::io_result{0, ec};
  }
  held_.append(data);
  co_return http::io_result{total, {}};
}

bool answer_core::sends_body() const {
  return method_ != "HEAD" && http::body_allowed_for_status(status_);
}

// `body_bytes` must stay valid until a write that has to wait has been awaited.
base::maybe_ready<std::error_code> answer_core::emit(std::string_view body_bytes, bool last) {
  std::error_code ec;
  if (!head_sent_) ec = send_head(body_bytes);
  // A HEAD answer stops here, after its head has been settled with the same first bytes as a GET
  // would have.
  if (ec || method_ == "HEAD" || body_bytes.empty()) return ec;
  return sink_.data(body_bytes, last);
}

// The held bytes move to `sending_`, which keeps them while the sink takes them, so the hold is
// empty at once and no frame of this function's own waits to clear it.
base::maybe_ready<std::error_code> answer_core::emit_held(bool last) {
  // Clearing sending_ invalidates the bytes of the previous call, so that call must have been
  // awaited to its end first.
  sending_.clear();
  sending_.swap(held_);
  return emit(sending_, last);
}

std::error_code answer_core::send_head(std::string_view first_body) {
  // Set before the sink is called, so a head that failed is not sent a second time.
  head_sent_ = true;
  facts_ = {method_, status_, handler_done_, first_body, declared_length_};
  // Until the handler is done more body may come, so the head cannot be the last part. For HEAD,
  // held bytes do not count because they are never sent.
  const bool last =
      handler_done_ && (first_body.empty() || !sends_body()) && trailers_.fields().empty();
  return sink_.head(header_, facts_, last);
}

// Hands the chosen way's awaitable back without a frame of this function's own.
asio::awaitable<http::io_result> answer_core::write_file(int fd, std::int64_t offset,
                                                         std::int64_t count) {
  if (count <= 0) return base::maybe_ready(http::io_result{}).as_awaitable();
  if (!wrote_header_ && !taken_over_) write_header(200);
  // The direct way bypasses write, so it is taken only where a length is declared to check against
  // and a body may be sent.
  const bool direct = !taken_over_ && sink_.sends_files() && declared_length_ != -1 && sends_body();
  if (!direct) return http::copy_file_through(*this, fd, offset, count);
  if (written_ + count > declared_length_)
    return base::maybe_ready(http::io_result{0, http::error::content_length_exceeded})
        .as_awaitable();
  return send_file(fd, offset, count);
}

asio::awaitable<http::io_result> answer_core::send_file(int fd, std::int64_t offset,
                                                        std::int64_t count) {
  std::error_code ec;
  // Held bytes were written before the file, so they must leave first.
  if (!held_.empty()) {
    base::maybe_ready<std::error_code> emitted = emit_held();
    if (emitted.ready()) {
      ec = emitted.value();
    } else {
      ec = co_await emitted.rest();
    }
  }
  if (!ec && !head_sent_) ec = send_head({});
  if (ec) co_return http::io_result{0, ec};
  // written_ already includes the bytes that were held: with 1100 declared and 100 written, a
  // range of 1000 is the last.
  const bool last = written_ + count == declared_length_ && trailers_.fields().empty();
  base::maybe_ready<http::io_result> sending = sink_.file(fd, offset, count, last);
  http::io_result sent;
  if (sending.ready()) {
    sent = sending.value();
  } else {
    sent = co_await sending.rest();
  }
  if (cannot_send_directly(sent))
    co_return co_await http::copy_file_through(*this, fd, offset, count);
  // The file may have ended early, so the bytes sent are counted and not the range asked for.
  written_ += static_cast<std::int64_t>(sent.bytes);
  co_return sent;
}

asio::awaitable<std::error_code> answer_core::flush() {
  if (taken_over_) co_return http::error::connection_taken_over;
  if (!wrote_header_) write_header(200);
  if (!held_.empty()) {
    if (std::error_code ec = co_await emit_held().as_awaitable()) co_return ec;
  }
  // With no body yet the head goes out alone, before the handler is done, so no length is derived
  // from the body.
  if (!head_sent_) {
    if (std::error_code ec = send_head({})) co_return ec;
  }
  co_return co_await sink_.flush().as_awaitable();
}

asio::awaitable<std::unique_ptr<http::raw_connection>> answer_core::take_over(std::error_code& ec) {
  if (taken_over_) {
    ec = http::error::connection_taken_over;
    co_return nullptr;
  }
  // A head already chosen is flushed with its held bytes, so that they precede whatever the new
  // owner of the connection writes.
  if (wrote_header_) ec = co_await flush();
  std::unique_ptr<http::raw_connection> taken = co_await sink_.take_over(ec);
  // When the sink returns null the core keeps the answer, which can go on in the ordinary way.
  taken_over_ = taken != nullptr;
  co_return taken;
}

// Nothing of an abandoned answer has gone out: it becomes a plain 500 with no body.
void answer_core::restart_as_failure() {
  header_.clear();
  trailers_.clear();
  held_.clear();
  status_ = 500;
  // Marks the 500 as chosen; otherwise finish would go on to set 200.
  wrote_header_ = true;
  declared_length_ = -1;
  written_ = 0;
  sink_.restarted_as_failure();
}

asio::awaitable<std::error_code> answer_core::finish() {
  if (taken_over_) co_return std::error_code{};
  // The test is on head_sent_, not wrote_header_: a status that was merely chosen can still be
  // replaced, and the held bytes are dropped with it.
  if (abandoned_ && head_sent_) {
    co_await sink_.abandon();
    co_return make_error_code(http::error::answer_abandoned);
  }
  if (abandoned_) restart_as_failure();
  if (!wrote_header_) write_header(200);
  // Must be set before the head goes out, as it tells the sink that the held bytes are the whole
  // body. An answer of 300 held bytes can then get a Content-Length of 300.
  handler_done_ = true;
  if (base::maybe_ready<void> settled = sink_.handler_returned(); !settled.ready())
    co_await settled.rest();
  std::error_code ec;
  if (!held_.empty()) {
    // These are the final body bytes, but they are not the last part if trailers follow.
    base::maybe_ready<std::error_code> emitted = emit_held(trailers_.fields().empty());
    if (emitted.ready()) {
      ec = emitted.value();
    } else {
      ec = co_await emitted.rest();
    }
  }
  // Reached with nothing held, as for an empty body, where the head has to go out by itself.
  if (!ec && !head_sent_) ec = send_head({});
  if (ec) co_return ec;
  base::maybe_ready<std::error_code> ended = sink_.end(trailers_, written_);
  if (ended.ready()) co_return ended.value();
  co_return co_await ended.rest();
}

}  // namespace rp::server
