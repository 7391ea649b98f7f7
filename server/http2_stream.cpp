#include "server/http2_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "http/errors.h"
#include "http/status.h"

namespace rp::server {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// RFC 9113 section 7.
constexpr std::uint32_t no_error = 0x0;
constexpr std::uint32_t internal_error = 0x2;

void add_settled_fields(http::header_map& fields, const added_fields& added) {
  if (!added.date.empty()) fields.set("Date", added.date);
  if (!added.content_length.empty()) fields.set("Content-Length", added.content_length);
  if (!added.content_type.empty()) fields.set("Content-Type", added.content_type);
}

}  // namespace

// --- stream state ---------------------------------------------------------------------------

http2_stream_state::http2_stream_state(std::int32_t id, const asio::any_io_executor& ex)
    : id_(id), changed_(ex, asio::steady_timer::time_point::max()) {}

void http2_stream_state::close() {
  closed_ = true;
  send_pending = false;
  changed_.cancel();
  if (auto notify = std::exchange(on_closed_, nullptr)) notify();
}

asio::awaitable<void> http2_stream_state::wait_change() {
  co_await changed_.async_wait(use_tuple);
}

void http2_stream_state::on_closed(std::function<void()> notify) {
  if (closed_ && notify) {
    notify();
    return;
  }
  on_closed_ = std::move(notify);
}

// --- request body ---------------------------------------------------------------------------

http2_body::http2_body(http2_link& link, http2_stream_state& stream, http::request& request)
    : link_(link),
      stream_(stream),
      request_(request),
      continue_pending_(request.expect_continue),
      ended_(request.content_length == 0) {}

asio::awaitable<http::io_result> http2_body::read(std::span<char> into) {
  if (into.empty()) co_return http::io_result{};
  http2_session& session = link_.session();
  if (continue_pending_ && !stream_.closed()) {
    continue_pending_ = false;
    session.submit_interim(stream_.id(), 100, {});
    link_.wake_writer();
  }
  for (;;) {
    if (ended_) co_return http::io_result{0, asio::error::eof};
    std::string_view have = session.body_buffered(stream_.id());
    if (!have.empty()) {
      const std::size_t n = std::min(into.size(), have.size());
      std::memcpy(into.data(), have.data(), n);
      session.body_consume(stream_.id(), n);
      link_.wake_writer();
      co_return http::io_result{n, {}};
    }
    if (session.body_ended(stream_.id())) {
      if (const http::header_map* trailers = session.trailers(stream_.id()))
        request_.trailers = *trailers;
      ended_ = true;
      continue;
    }
    if (stream_.closed())
      co_return http::io_result{0, make_error_code(http::error::unexpected_end_of_body)};
    co_await stream_.wait_change();
  }
}

// --- answer sink ----------------------------------------------------------------------------

std::error_code http2_sink::stream_error() const {
  return stream_.closed() ? asio::error::connection_reset : std::error_code{};
}

asio::awaitable<void> http2_sink::wait_framed() {
  link_.wake_writer();
  while (stream_.send_pending && !stream_.closed())
    co_await stream_.wait_change();
}

void http2_sink::interim(int status, const http::header_map& fields) {
  if (stream_.closed()) return;
  link_.session().submit_interim(stream_.id(), status, fields);
  link_.wake_writer();
}

asio::awaitable<std::error_code> http2_sink::head(http::header_map& fields,
                                                  const answer_facts& facts, bool last) {
  if (stream_.closed()) co_return stream_error();
  settled_fields settled = settle_answer_fields(fields, facts);
  add_settled_fields(fields, settled.added);
  sends_body_ = facts.method != "HEAD" && http::body_allowed_for_status(facts.status);
  announced_length_ = sends_body_ ? settled.content_length : -1;
  ended_ = last;
  link_.session().submit_head(stream_.id(), facts.status, fields, last);
  link_.wake_writer();
  co_return std::error_code{};
}

// The last bytes carry END_STREAM themselves, unless they fall short of the announced length.
asio::awaitable<std::error_code> http2_sink::data(std::string_view bytes, bool last) {
  if (stream_.closed()) co_return stream_error();
  sent_ += static_cast<std::int64_t>(bytes.size());
  const bool ends = last && (announced_length_ == -1 || announced_length_ == sent_);
  ended_ = ended_ || ends;
  stream_.send_pending = true;
  link_.session().offer_bytes(stream_.id(), bytes, ends);
  co_await wait_framed();
  co_return stream_error();
}

asio::awaitable<http::io_result> http2_sink::file(int fd, std::int64_t offset, std::int64_t count,
                                                  bool last) {
  if (stream_.closed()) co_return http::io_result{0, stream_error()};
  const bool ends = last && (announced_length_ == -1 || announced_length_ == sent_ + count);
  ended_ = ended_ || ends;
  stream_.send_pending = true;
  link_.session().offer_file(stream_.id(), fd, offset, count, ends);
  co_await wait_framed();
  if (stream_.closed()) co_return http::io_result{0, stream_error()};
  const http2_file_result* result = link_.session().file_result(stream_.id());
  if (!result) co_return http::io_result{0, stream_error()};
  sent_ += result->bytes;
  // A file that ended early did not end the stream; `end` resets it instead.
  if (ends && (result->bytes < count || result->error)) ended_ = false;
  co_return http::io_result{static_cast<std::size_t>(result->bytes), result->error};
}

asio::awaitable<std::error_code> http2_sink::end(const http::header_map& trailers,
                                                 std::int64_t body_bytes) {
  if (stream_.closed()) co_return stream_error();
  http2_session& session = link_.session();
  if (!ended_) {
    ended_ = true;
    // A body shorter than its announced length would read as complete; the client must see it
    // cut short instead.
    if (announced_length_ != -1 && announced_length_ != body_bytes) {
      session.reset(stream_.id(), internal_error);
      link_.wake_writer();
      co_return std::error_code{};
    }
    stream_.send_pending = true;
    if (trailers.empty()) {
      session.offer_bytes(stream_.id(), {}, true);
    } else {
      session.submit_trailers(stream_.id(), trailers);
    }
  }
  // Frames queued after the end must not overtake it.
  co_await wait_framed();
  // The answer is complete; a body the handler left unread is not wanted (RFC 9113 8.1).
  if (!stream_.closed() && !session.body_ended(stream_.id())) {
    session.reset(stream_.id(), no_error);
    link_.wake_writer();
  }
  co_return stream_error();
}

asio::awaitable<void> http2_sink::abandon() {
  if (stream_.closed()) co_return;
  link_.session().reset(stream_.id(), internal_error);
  link_.wake_writer();
}

asio::awaitable<std::unique_ptr<http::raw_connection>> http2_sink::take_over(std::error_code& ec) {
  ec = http::error::take_over_not_supported;
  co_return nullptr;
}

}  // namespace rp::server
