#include "server/http2_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "base/byte_vector.h"
#include "http/errors.h"
#include "http/status.h"

namespace rp::server {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// RFC 9113 section 7.
constexpr std::uint32_t internal_error = 0x2;

// Reads `count` bytes from `offset` into `into`, stopping early at the end of the file or at an
// error. `into` grows without zero-filling: pread writes every byte that is kept.
http::io_result read_range(int fd, std::int64_t offset, std::int64_t count,
                           base::byte_vector& into) {
  into.resize(static_cast<std::size_t>(count));
  std::size_t got = 0;
  std::error_code error;
  while (got < into.size()) {
    const ssize_t n =
        ::pread(fd, into.data() + got, into.size() - got, offset + static_cast<std::int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = std::error_code(errno, std::system_category());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  into.resize(got);
  return http::io_result{got, error};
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

asio::awaitable<http::io_result> http2_body::read_data(std::span<char> into) {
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

std::error_code http2_sink::head(http::header_map& fields, const answer_facts& facts, bool last) {
  if (stream_.closed()) return stream_error();
  settled_fields settled = settle_answer_fields(fields, facts, read_framing_fields(fields));
  sends_body_ = facts.method != "HEAD" && http::body_allowed_for_status(facts.status);
  announced_length_ = sends_body_ ? settled.content_length : -1;
  ended_ = last;
  link_.session().submit_head(stream_.id(), facts.status, fields, last, settled.added);
  link_.wake_writer();
  return {};
}

// The last bytes carry END_STREAM themselves, unless they fall short of the announced length.
// Short pieces are copied into the session, so the task goes on at once; longer ones are framed
// from the caller's memory while the task waits.
base::maybe_ready<std::error_code> http2_sink::data(std::string_view bytes, bool last) {
  if (stream_.closed()) return stream_error();
  sent_ += static_cast<std::int64_t>(bytes.size());
  const bool ends = last && (announced_length_ == -1 || announced_length_ == sent_);
  ended_ = ended_ || ends;
  http2_session& session = link_.session();
  if (bytes.size() <= session.copy_room(stream_.id())) {
    session.offer_copy(stream_.id(), base::byte_vector(bytes.begin(), bytes.end()), ends);
    link_.wake_writer();
    return std::error_code{};
  }
  stream_.send_pending = true;
  session.offer_bytes(stream_.id(), bytes, ends);
  return framed_bytes();
}

asio::awaitable<std::error_code> http2_sink::framed_bytes() {
  co_await wait_framed();
  co_return stream_error();
}

// A short range is read and copied at once; a longer one is read into DATA frames as they are
// framed, while the task waits.
base::maybe_ready<http::io_result> http2_sink::file(int fd, std::int64_t offset, std::int64_t count,
                                                    bool last) {
  if (stream_.closed()) return http::io_result{0, stream_error()};
  const bool ends = last && (announced_length_ == -1 || announced_length_ == sent_ + count);
  ended_ = ended_ || ends;
  if (static_cast<std::uint64_t>(count) <= link_.session().copy_room(stream_.id()))
    return copy_file(fd, offset, count, ends);
  stream_.send_pending = true;
  link_.session().offer_file(stream_.id(), fd, offset, count, ends);
  return framed_file(count, ends);
}

asio::awaitable<http::io_result> http2_sink::framed_file(std::int64_t count, bool ends) {
  co_await wait_framed();
  if (stream_.closed()) co_return http::io_result{0, stream_error()};
  const http2_file_result* result = link_.session().file_result(stream_.id());
  if (!result) co_return http::io_result{0, stream_error()};
  sent_ += result->bytes;
  // A file that ended early did not end the stream; `end` resets it instead.
  if (ends && (result->bytes < count || result->error)) ended_ = false;
  co_return http::io_result{static_cast<std::size_t>(result->bytes), result->error};
}

http::io_result http2_sink::copy_file(int fd, std::int64_t offset, std::int64_t count, bool ends) {
  base::byte_vector bytes;
  http::io_result got = read_range(fd, offset, count, bytes);
  sent_ += static_cast<std::int64_t>(got.bytes);
  const bool whole = got.bytes == static_cast<std::size_t>(count) && !got.ec;
  // A file that ended early does not end the stream; `end` resets it instead.
  if (ends && !whole) ended_ = false;
  if (got.bytes > 0) {
    link_.session().offer_copy(stream_.id(), std::move(bytes), ends && whole);
    link_.wake_writer();
  }
  return got;
}

// Nothing is waited for here: the end goes out after the body, and once it is framed the
// session asks a client still sending a body nobody reads to stop (RFC 9113 section 8.1).
base::maybe_ready<std::error_code> http2_sink::end(const http::header_map& trailers,
                                                   std::int64_t body_bytes) {
  if (stream_.closed()) return stream_error();
  if (ended_) return std::error_code{};
  ended_ = true;
  http2_session& session = link_.session();
  // A body shorter than its announced length would read as complete; the client must see it
  // cut short instead.
  if (announced_length_ != -1 && announced_length_ != body_bytes) {
    session.reset(stream_.id(), internal_error);
  } else if (trailers.empty()) {
    session.offer_bytes(stream_.id(), {}, true);
  } else {
    session.submit_trailers(stream_.id(), trailers);
  }
  link_.wake_writer();
  return std::error_code{};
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
