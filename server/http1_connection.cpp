#include "server/http1_connection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/byte_vector.h"
#include "base/exact_allocator.h"
#include "base/failure.h"
#include "base/idle_poller.h"
#include "base/log.h"
#include "base/maybe_ready.h"
#include "base/spare_buffer.h"
#include "base/unsent_parts.h"
#include "http/ascii.h"
#include "http/chunked.h"
#include "http/errors.h"
#include "http/file_copy.h"
#include "http/request_parser.h"
#include "http/status.h"
#include "server/answer_core.h"
#include "server/client_input.h"
#include "server/http1_framing.h"
#include "server/request_dispatch.h"
#include "server/task_escape.h"

namespace rp::server {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The connection's output buffer.
constexpr std::size_t output_capacity = 4096;
// After a handler returns, this much of an unread request body is read and dropped so the
// connection can be reused; a longer body closes the connection instead.
constexpr std::size_t max_drain_after_handler = 256 * 1024;
constexpr std::size_t drain_chunk = 16 * 1024;
// The most one sendfile call may send before the loop lets other connections of the thread run.
constexpr std::size_t sendfile_slice = 1024 * 1024;
// Files up to this size are read into the output buffer and leave with their head in one write,
// which costs less than a sendfile call of their own.
// Measured: a 1 KiB file costs 12 % less CPU this way; at 8 KiB both ways cost the same and
// sendfile wins above.
constexpr std::size_t inline_file_limit = 4096;
// How long a closing connection waits for the client to finish sending, so that unread input
// does not turn the close into a reset that destroys the answer in flight.
constexpr auto linger_before_close = std::chrono::milliseconds(500);

// A connection waiting for its client: no more than serving it again needs.
template <class Stream>
struct waiting_client {
  // What the loop's idle poller keeps for a plain socket; declared first so that the socket,
  // destroyed before it, is closed by then.
  std::unique_ptr<base::poll_entry> poll;
  Stream stream;
  std::string peer;
  request_handler handler;
  // Part of a head, or nothing.
  base::byte_vector held;
  std::size_t scanned = 0;
};

template <class Stream>
class connection : public std::enable_shared_from_this<connection<Stream>> {
 public:
  explicit connection(waiting_client<Stream> from)
      : poll_(std::move(from.poll)),
        stream_(std::move(from.stream)),
        peer_(std::move(from.peer)),
        handler_(std::move(from.handler)),
        input_(stream_, std::move(from.held)),
        scanned_(from.scanned) {
    input_.on_end([this] { mark_peer_gone(); });
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (!poll_) poll_ = std::make_unique<base::poll_entry>();
      input_.wait_through(*poll_);
    }
  }

  // Serves requests until the connection ends or has to wait for its client. A connection idle
  // for more than a moment between requests, or with a head still coming, has neither a task
  // nor this object: it is a `waiting_client` held by a wait for readability, which makes the
  // connection again.
  static asio::awaitable<void> run(std::shared_ptr<connection> self);

  client_input<Stream>& input() { return input_; }
  // Watches for the client closing while a handler runs, once the request body has been read
  // and someone waits for the close; any bytes it reads are kept for the next request.
  void begin_request() {
    body_done_ = close_watched_ = false;
    on_peer_gone_ = nullptr;
  }
  void body_finished() {
    body_done_ = true;
    if (close_watched_) input_.watch(this->shared_from_this());
  }

  // Output: buffered up to output_capacity, written together with what overflows it. The parts
  // must stay valid until a write that has to wait has been awaited.
  base::maybe_ready<std::error_code> write_parts(std::string_view first,
                                                 std::string_view second = {},
                                                 std::string_view third = {});
  // Joins the output whatever its size, to go out with the next write or flush: for heads and
  // the end of a chunked body, which the field limits bound.
  void buffer_parts(std::string_view first, std::string_view second = {});
  // The same output, for a head to be written into in place.
  std::string& output();
  // The error that ended writing, which every later write reports.
  std::error_code write_failure() const { return write_error_; }
  base::maybe_ready<std::error_code> flush_output() { return flush_with(0); }
  // Plain TCP only: sends the buffered output marked as not the last of the data, then `count`
  // bytes of the file from `offset` straight from the page cache; a small file is buffered
  // instead. Fewer bytes and no error mean the file ended early; EINVAL or ENOSYS with nothing
  // sent mean the file cannot go this way.
  base::maybe_ready<http::io_result> send_file(int fd, std::int64_t offset, std::int64_t count);

  bool peer_gone() const { return peer_gone_; }
  // Calls `notify` once the client is seen to be gone, at once if it is; an empty function
  // withdraws it. Watching reads in the background once the request body has been read.
  void on_peer_gone(std::function<void()> notify);
  void close_now() { base::close_polled(tcp_of(stream_), poll_.get()); }

  const std::string& peer() const { return peer_; }

 private:
  asio::awaitable<bool> serve_one();
  bool head_in_or_waiting();
  bool nothing_to_read_yet() const;
  asio::awaitable<std::tuple<std::error_code>> next_request_soon();
  void wait_for_client();
  static void serve_again(waiting_client<Stream> waiting);
  // A waiting plain connection, as the idle poller holds it.
  struct idle_client;
  // The handler of Asio's wait for a waiting client; its operation is taken at its own size,
  // since the wait may last long.
  struct resume_on_input;
  // False when the connection must end: the client went away or its head was refused. A head
  // already buffered, as a woken connection usually has it, is taken at once.
  base::maybe_ready<bool> read_head(http::request& request);
  asio::awaitable<bool> read_rest_of_head(http::request& request);
  std::optional<http::head_parse_result> take_buffered_head(http::request& request);
  asio::awaitable<bool> refuse_head(http::head_parse_result parsed);
  bool head_end_seen();
  asio::awaitable<void> refuse(http::head_error error, const std::string& reason);
  asio::awaitable<void> close_gracefully();
  // The output marked as not the last of the data, so a file sent next joins it in full
  // packets.
  base::maybe_ready<std::error_code> flush_output_before_more() { return flush_with(MSG_MORE); }
  base::maybe_ready<std::error_code> flush_with(int flags);
  // Writing: `send_now` sends what the socket takes at once, `send_rest` the remainder, and
  // `finish_write` empties the output and keeps an error for every later write.
  std::error_code send_now(std::initializer_list<std::string_view> parts, int flags);
  asio::awaitable<std::error_code> send_rest(int flags);
  asio::awaitable<std::error_code> send_rest_and_finish(int flags);
  std::error_code finish_write(std::error_code ec);
  base::maybe_ready<std::error_code> finish_or_wait(std::error_code sent, int flags) {
    if (sent == asio::error::would_block) return send_rest_and_finish(flags);
    return finish_write(sent);
  }
  asio::awaitable<http::io_result> send_file_directly(int fd, std::int64_t offset,
                                                      std::int64_t count);
  http::io_result buffer_file(int fd, std::int64_t offset, std::size_t count);
  void mark_peer_gone() {
    peer_gone_ = true;
    if (auto notify = std::exchange(on_peer_gone_, nullptr)) notify();
  }

  std::unique_ptr<base::poll_entry> poll_;
  Stream stream_;
  std::string peer_;
  request_handler handler_;
  client_input<Stream> input_;
  // How much of the buffered input is known to hold no end of a head.
  std::size_t scanned_ = 0;
  bool peer_gone_ = false;
  std::function<void()> on_peer_gone_;
  bool body_done_ = false;
  bool close_watched_ = false;
  std::string out_;
  base::unsent_parts unsent_;
  std::error_code write_error_;
};

// The request body as the handler reads it: Content-Length or chunked, with "100 Continue"
// sent at the first read when the client waits for it.
template <class Stream>
class request_body final : public http::body_reader {
 public:
  request_body(connection<Stream>& conn, http::request& request)
      : conn_(conn),
        request_(request),
        remaining_(request.content_length),
        chunked_(request.content_length < 0),
        continue_pending_(request.expect_continue) {
    if (request.content_length == 0) finish();
  }

  base::maybe_ready<http::io_result> read(std::span<char> into) override { return read_body(into); }
  // A body whose client waits for "100 Continue" must be read to ask for it.
  asio::awaitable<void> wait_readable() override {
    if (at_end_ || error_ || continue_pending_) co_return;
    co_await conn_.input().wait_readable();
  }

  bool at_end() const { return at_end_; }
  bool continue_pending() const { return continue_pending_; }
  bool failed() const { return static_cast<bool>(error_); }

 private:
  asio::awaitable<http::io_result> read_body(std::span<char> into);
  asio::awaitable<http::io_result> read_chunked(std::span<char> into);
  asio::awaitable<http::io_result> read_counted(std::span<char> into);
  void finish() {
    at_end_ = true;
    conn_.body_finished();
  }

  connection<Stream>& conn_;
  http::request& request_;
  std::int64_t remaining_;
  bool chunked_;
  bool continue_pending_;
  bool at_end_ = false;
  std::error_code error_;
  http::chunked_decoder decoder_;
};

// The client connection handed to a handler that takes it over.
template <class Stream>
class taken_connection final : public http::raw_connection {
 public:
  explicit taken_connection(std::shared_ptr<connection<Stream>> conn) : conn_(std::move(conn)) {}

  asio::awaitable<http::io_result> read_some(std::span<char> into) override {
    return conn_->input().read_some(into);
  }
  asio::awaitable<http::io_result> write(std::span<const char> data) override {
    std::error_code ec =
        co_await conn_->write_parts(std::string_view(data.data(), data.size())).as_awaitable();
    co_return http::io_result{ec ? 0 : data.size(), ec};
  }
  asio::awaitable<std::error_code> flush() override { return conn_->flush_output().as_awaitable(); }
  void close() override { conn_->close_now(); }

 private:
  std::shared_ptr<connection<Stream>> conn_;
};

// How one answer goes out on an HTTP/1.x connection: the status line and the framing, chunks,
// sendfile on plain connections, and what the request body needs before the connection can
// carry the next request.
template <class Stream>
class http1_sink final : public answer_sink {
 public:
  http1_sink(connection<Stream>& conn, http::request& request, request_body<Stream>& body)
      : conn_(conn), request_(request), body_(body) {}

  void interim(int status, const http::header_map& fields) override;
  std::error_code head(http::header_map& fields, const answer_facts& facts, bool last) override;
  base::maybe_ready<std::error_code> data(std::string_view bytes, bool last) override;
  bool sends_files() const override { return std::is_same_v<Stream, tcp::socket>; }
  base::maybe_ready<http::io_result> file(int fd, std::int64_t offset, std::int64_t count,
                                          bool) override;
  base::maybe_ready<std::error_code> flush() override { return conn_.flush_output(); }
  base::maybe_ready<std::error_code> end(const http::header_map& trailers,
                                         std::int64_t body_bytes) override;
  // What is already on its way goes out; nothing more, and no end of body.
  asio::awaitable<void> abandon() override {
    base::flush_stdout();
    co_await conn_.flush_output().as_awaitable();
  }
  base::maybe_ready<void> handler_returned() override;
  void restarted_as_failure() override { close_after_reply_ = true; }
  void on_closed(std::function<void()> notify) override { conn_.on_peer_gone(std::move(notify)); }
  asio::awaitable<std::unique_ptr<http::raw_connection>> take_over(std::error_code&) override {
    co_return std::make_unique<taken_connection<Stream>>(conn_.shared_from_this());
  }

  bool close_after_reply() const { return close_after_reply_; }

 private:
  asio::awaitable<void> settle_after_handler();

  connection<Stream>& conn_;
  http::request& request_;
  request_body<Stream>& body_;
  int status_ = 0;
  bool chunking_ = false;
  bool close_after_reply_ = false;
  std::int64_t announced_length_ = -1;
  // Interim answers (1xx) wait here for the final head.
  std::string interim_;
  // The size line of the chunk being written, kept until the write has been awaited.
  std::array<char, 24> size_line_;
};

// --- connection ---------------------------------------------------------------------------

template <class Stream>
void connection<Stream>::on_peer_gone(std::function<void()> notify) {
  if (!notify) {
    on_peer_gone_ = nullptr;
    return;
  }
  if (peer_gone_) {
    notify();
    return;
  }
  on_peer_gone_ = std::move(notify);
  close_watched_ = true;
  if (body_done_) input_.watch(this->shared_from_this());
}

template <class Stream>
base::maybe_ready<std::error_code> connection<Stream>::write_parts(std::string_view first,
                                                                   std::string_view second,
                                                                   std::string_view third) {
  if (write_error_) return write_error_;
  if (out_.size() + first.size() + second.size() + third.size() <= output_capacity) {
    if (out_.capacity() < output_capacity) out_ = base::take_spare_string(output_capacity);
    out_ += first;
    out_ += second;
    out_ += third;
    return std::error_code{};
  }
  return finish_or_wait(send_now({out_, first, second, third}, 0), 0);
}

template <class Stream>
void connection<Stream>::buffer_parts(std::string_view first, std::string_view second) {
  output().append(first).append(second);
}

template <class Stream>
std::string& connection<Stream>::output() {
  if (out_.empty() && out_.capacity() < output_capacity)
    out_ = base::take_spare_string(output_capacity);
  return out_;
}

template <class Stream>
base::maybe_ready<std::error_code> connection<Stream>::flush_with(int flags) {
  if (write_error_ || out_.empty()) return write_error_;
  return finish_or_wait(send_now({out_}, flags), flags);
}

template <class Stream>
asio::awaitable<std::error_code> connection<Stream>::send_rest_and_finish(int flags) {
  co_return finish_write(co_await send_rest(flags));
}

// Plain TCP sends with a plain system call rather than an asynchronous operation, which would
// post its completion even when the socket took everything at once: the socket is usually
// ready, and not suspending keeps the request's work in one turn of the loop. What the socket
// does not take stays in `unsent_` for `send_rest`, reported as would_block; under TLS all of it
// does.
template <class Stream>
std::error_code connection<Stream>::send_now(std::initializer_list<std::string_view> parts,
                                             int flags) {
  unsent_.reset(parts);
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return unsent_.send(stream_.native_handle(), flags);
  } else {
    return asio::error::would_block;
  }
}

template <class Stream>
std::error_code connection<Stream>::finish_write(std::error_code ec) {
  out_.clear();
  if (ec) {
    write_error_ = ec;
    mark_peer_gone();
  }
  return ec;
}

// Sends what `send_now` left, waiting for room as often as needed.
template <class Stream>
asio::awaitable<std::error_code> connection<Stream>::send_rest(int flags) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    tcp::socket& socket = stream_;
    std::error_code ec = asio::error::would_block;
    while (ec == asio::error::would_block) {
      auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
      if (wait_ec) co_return wait_ec;
      ec = unsent_.send(socket.native_handle(), flags);
    }
    co_return ec;
  } else {
    std::array<asio::const_buffer, base::unsent_parts::max_parts> buffers;
    const std::span<const iovec> rest = unsent_.rest();
    for (std::size_t i = 0; i < rest.size(); ++i)
      buffers[i] = asio::buffer(rest[i].iov_base, rest[i].iov_len);
    auto [ec, written] =
        co_await asio::async_write(stream_, std::span(buffers.data(), rest.size()), use_tuple);
    co_return ec;
  }
}

template <class Stream>
http::io_result connection<Stream>::buffer_file(int fd, std::int64_t offset, std::size_t count) {
  const std::size_t start = out_.size();
  out_.resize(start + count);
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::pread(fd, out_.data() + start + got, count - got,
                        static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (const int error = errno; error != EINTR) {
      out_.resize(start + got);
      // Whatever cannot be read at an offset (a pipe, say) goes the copying way instead.
      if (got == 0) return http::io_result{0, std::make_error_code(std::errc::invalid_argument)};
      return http::io_result{got, std::error_code(error, std::system_category())};
    }
  }
  out_.resize(start + got);
  return http::io_result{got, {}};
}

template <class Stream>
base::maybe_ready<http::io_result> connection<Stream>::send_file(int fd, std::int64_t offset,
                                                                 std::int64_t count) {
  if (write_error_) return http::io_result{0, write_error_};
  if (static_cast<std::uint64_t>(count) <= inline_file_limit)
    return buffer_file(fd, offset, static_cast<std::size_t>(count));
  return send_file_directly(fd, offset, count);
}

template <class Stream>
asio::awaitable<http::io_result> connection<Stream>::send_file_directly(int fd, std::int64_t offset,
                                                                        std::int64_t count) {
  tcp::socket& socket = stream_;
  if (!socket.native_non_blocking()) {
    std::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) co_return http::io_result{0, ec};
  }
  if (std::error_code ec = co_await flush_output_before_more().as_awaitable())
    co_return http::io_result{0, ec};
  std::error_code ec;
  off_t position = offset;
  std::size_t sent = 0;
  while (!ec && sent < static_cast<std::uint64_t>(count)) {
    std::size_t want =
        std::min<std::size_t>(static_cast<std::size_t>(count) - sent, sendfile_slice);
    ssize_t n = ::sendfile(socket.native_handle(), fd, &position, want);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) == sendfile_slice)
        co_await asio::post(stream_.get_executor(), asio::use_awaitable);
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN) {
      auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
      ec = wait_ec;
    } else if (errno != EINTR) {
      ec = std::error_code(errno, std::system_category());
    }
  }
  co_return http::io_result{sent, ec};
}

// A request head is complete once an empty line follows a line; look for one only in bytes
// not yet scanned, so that a head arriving in small pieces costs linear time.
template <class Stream>
bool connection<Stream>::head_end_seen() {
  std::string_view have = input_.buffered();
  std::size_t from = scanned_ > 2 ? scanned_ - 2 : 0;
  scanned_ = have.size();
  return http::find_head_end(have, from) != std::string_view::npos;
}

template <class Stream>
base::maybe_ready<bool> connection<Stream>::read_head(http::request& request) {
  scanned_ = 0;
  std::optional<http::head_parse_result> parsed = take_buffered_head(request);
  if (!parsed) return read_rest_of_head(request);
  if (parsed->outcome == http::head_parse_result::state::complete) return true;
  return refuse_head(std::move(*parsed));
}

template <class Stream>
asio::awaitable<bool> connection<Stream>::read_rest_of_head(http::request& request) {
  for (;;) {
    if (co_await input_.fill()) co_return false;
    if (std::optional<http::head_parse_result> parsed = take_buffered_head(request)) {
      if (parsed->outcome == http::head_parse_result::state::complete) co_return true;
      co_return co_await refuse_head(std::move(*parsed));
    }
  }
}

// The head once the buffered input holds all of it, taken out of the input, or the fault that
// refuses it; nothing while more must come.
template <class Stream>
std::optional<http::head_parse_result> connection<Stream>::take_buffered_head(
    http::request& request) {
  std::string_view have = input_.buffered();
  if (!head_end_seen() && have.size() <= http::max_request_head_bytes) return std::nullopt;
  http::head_parse_result parsed = http::parse_request_head(have, request);
  if (parsed.outcome == http::head_parse_result::state::complete) {
    input_.consume(parsed.consumed);
    return parsed;
  }
  if (parsed.outcome == http::head_parse_result::state::error) return parsed;
  return std::nullopt;
}

template <class Stream>
asio::awaitable<bool> connection<Stream>::refuse_head(http::head_parse_result parsed) {
  co_await refuse(parsed.error, parsed.reason);
  co_return false;
}

template <class Stream>
asio::awaitable<void> connection<Stream>::refuse(http::head_error error,
                                                 const std::string& reason) {
  int status = 400;
  if (error == http::head_error::too_large) status = 431;
  if (error == http::head_error::unsupported_transfer_code) status = 501;
  if (error == http::head_error::version_not_supported) status = 505;
  std::string text = refusal_answer(status, status == 400 || status == 505 ? reason : "");
  co_await write_parts(text).as_awaitable();
  co_await flush_output().as_awaitable();
  co_await close_gracefully();
}

template <class Stream>
asio::awaitable<void> connection<Stream>::close_gracefully() {
  std::error_code ignored;
  tcp::socket& socket = tcp_of(stream_);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer deadline(stream_.get_executor(), linger_before_close);
  deadline.async_wait([self = this->shared_from_this()](std::error_code ec) {
    if (!ec) self->close_now();
  });
  // Input still arriving is read and dropped until the client closes or the wait ends.
  do {
    input_.consume(input_.buffered().size());
  } while (!co_await input_.fill());
  deadline.cancel();
  close_now();
}

// The request's state lives in `serve_one`'s frame, which is gone while the connection waits
// for the next request, so a waiting connection holds little more than its socket.
template <class Stream>
asio::awaitable<void> connection<Stream>::run(std::shared_ptr<connection> self) {
  client_input<Stream>& input = self->input_;
  for (;;) {
    if (!self->head_in_or_waiting()) {
      self->wait_for_client();
      co_return;
    }
    if (input.buffered().empty() && co_await input.fill()) break;
    if (!co_await self->serve_one()) co_return;
    self->scanned_ = 0;
    if (self->nothing_to_read_yet()) {
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        if (!base::idle_poller::cooling_full(*self->poll_)) {
          auto [ec] = co_await self->next_request_soon();
          if (!ec) continue;
        }
      }
      self->wait_for_client();
      co_return;
    }
  }
  self->close_now();
}

// Under load the next request comes within moments, so a plain connection first waits with its
// task and this object kept, holding no buffers: that spares making both again for every
// request. It fails once it has lasted past the poller's cooling time, or when the poller cannot
// take the socket; the connection then waits as `wait_for_client` says. The wait is handed back
// rather than awaited in a frame of its own.
template <class Stream>
asio::awaitable<std::tuple<std::error_code>> connection<Stream>::next_request_soon() {
  base::give_spare_string(std::move(out_));
  input_.trim_for_wait();
  tcp::socket& socket = tcp_of(stream_);
  return base::async_wait_readable(socket.get_executor(), socket.native_handle(), *poll_, use_tuple,
                                   base::wait_span::cooling);
}

// After an answer a client has usually sent nothing more, so on plain TCP a connection that
// holds no input waits at once instead of first reading nothing: bytes that came meanwhile were
// announced to the idle poller, or to Asio's wait when that re-arms the socket. Under TLS the
// library may hold decoded bytes that no readiness would announce, so they are read for.
template <class Stream>
bool connection<Stream>::nothing_to_read_yet() const {
  return std::is_same_v<Stream, tcp::socket> && input_.buffered().empty() && !input_.reading() &&
         !input_.error();
}

// Reads what the client has sent, without waiting, until a head is buffered whole or is too
// large; false when the client has to be waited for. An input that ended, or that needs more
// than a read, is left to the request's own reading.
template <class Stream>
bool connection<Stream>::head_in_or_waiting() {
  while (!head_end_seen() && input_.buffered().size() <= http::max_request_head_bytes) {
    const std::size_t before = input_.buffered().size();
    if (!input_.fill_now()) return false;
    if (input_.buffered().size() == before) break;
  }
  return true;
}

// Moves what serving the client needs into a waiter, which makes a new connection and starts
// its task once there is something to read; this object and the task that calls it end. A plain
// socket waits in the loop's idle poller, which costs no system call per wait; under TLS, or
// when the poller cannot take the socket, Asio waits for readability.
template <class Stream>
void connection<Stream>::wait_for_client() {
  base::give_spare_string(std::move(out_));
  waiting_client<Stream> waiting{std::move(poll_),    std::move(stream_), std::move(peer_),
                                 std::move(handler_), input_.take_held(), scanned_};
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    base::poll_entry& entry = *waiting.poll;
    const int fd = waiting.stream.native_handle();
    auto executor = waiting.stream.get_executor();
    auto idle = std::make_unique<idle_client>(std::move(waiting));
    std::unique_ptr<base::idle_waiter> refused =
        base::idle_poller::wait(executor, fd, entry, std::move(idle));
    if (!refused) return;
    waiting = std::move(static_cast<idle_client&>(*refused).waiting);
  }
  auto held = std::make_unique<waiting_client<Stream>>(std::move(waiting));
  tcp::socket& socket = tcp_of(held->stream);
  socket.async_wait(tcp::socket::wait_read, resume_on_input{{}, std::move(held)});
}

template <class Stream>
void connection<Stream>::serve_again(waiting_client<Stream> waiting) {
  auto conn = std::make_shared<connection>(std::move(waiting));
  const auto executor = conn->stream_.get_executor();
  auto task = run(conn);
  asio::co_spawn(executor, std::move(task),
                 [conn = std::move(conn)](std::exception_ptr e) { report_escape(e, conn->peer_); });
}

template <class Stream>
struct connection<Stream>::idle_client final : base::idle_waiter {
  explicit idle_client(waiting_client<Stream> from) : waiting(std::move(from)) {}
  waiting_client<Stream> waiting;

 private:
  void resumed(std::unique_ptr<base::idle_waiter>) override { serve_again(std::move(waiting)); }
};

// Makes the connection again and starts its task once the client has sent something.
template <class Stream>
struct connection<Stream>::resume_on_input : base::exactly_allocated {
  std::unique_ptr<waiting_client<Stream>> waiting;

  void operator()(std::error_code ec) {
    if (!ec) serve_again(std::move(*waiting));
  }
};

// False when the connection has ended: closed, or taken over by the handler.
template <class Stream>
asio::awaitable<bool> connection<Stream>::serve_one() {
  http::request request;
  base::maybe_ready<bool> reading = read_head(request);
  bool got_head;
  if (reading.ready()) {
    got_head = reading.value();
  } else {
    got_head = co_await reading.rest();
  }
  if (!got_head) {
    close_now();
    co_return false;
  }
  request.remote_addr = peer_;
  request.tls = std::is_same_v<Stream, tls_stream>;
  begin_request();
  request_body<Stream> body(*this, request);
  request.body = &body;
  http1_sink<Stream> sink(*this, request, body);
  answer_core writer(sink, request.method);
  co_await dispatch_request(request, writer, handler_);
  std::error_code ec = co_await writer.finish();
  if (writer.taken_over()) co_return false;
  if (ec || sink.close_after_reply() || body.failed()) {
    co_await close_gracefully();
    co_return false;
  }
  input_.stop_watch();
  input_.release_spare_memory();
  co_return true;
}

// --- request body ---------------------------------------------------------------------------

template <class Stream>
asio::awaitable<http::io_result> request_body<Stream>::read_body(std::span<char> into) {
  if (at_end_) co_return http::io_result{0, asio::error::eof};
  if (error_) co_return http::io_result{0, error_};
  if (into.empty()) co_return http::io_result{};
  if (continue_pending_) {
    continue_pending_ = false;
    co_await conn_.write_parts("HTTP/1.1 100 Continue\r\n\r\n").as_awaitable();
    co_await conn_.flush_output().as_awaitable();
  }
  if (chunked_) co_return co_await read_chunked(into);
  co_return co_await read_counted(into);
}

template <class Stream>
asio::awaitable<http::io_result> request_body<Stream>::read_counted(std::span<char> into) {
  std::size_t want = static_cast<std::size_t>(
      std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(into.size())));
  http::io_result got = co_await conn_.input().read_some(into.first(want));
  if (got.ec) {
    error_ =
        got.ec == asio::error::eof ? make_error_code(http::error::unexpected_end_of_body) : got.ec;
    co_return http::io_result{0, error_};
  }
  const std::size_t n = got.bytes;
  remaining_ -= static_cast<std::int64_t>(n);
  if (remaining_ == 0) finish();
  co_return http::io_result{n, {}};
}

template <class Stream>
asio::awaitable<http::io_result> request_body<Stream>::read_chunked(std::span<char> into) {
  for (;;) {
    client_input<Stream>& input = conn_.input();
    http::chunked_decoder::step step = decoder_.feed(input.buffered(), into.size());
    input.consume(step.consumed);
    if (step.failed) {
      error_ = make_error_code(http::error::malformed_chunked_body);
      co_return http::io_result{0, error_};
    }
    if (!step.data.empty()) {
      std::memcpy(into.data(), step.data.data(), step.data.size());
      co_return http::io_result{step.data.size(), {}};
    }
    if (step.done) {
      request_.trailers = decoder_.trailers();
      finish();
      co_return http::io_result{0, asio::error::eof};
    }
    if (step.consumed > 0) continue;
    if (std::error_code ec = co_await input.fill()) {
      error_ = ec == asio::error::eof ? make_error_code(http::error::unexpected_end_of_body) : ec;
      co_return http::io_result{0, error_};
    }
  }
}

// --- answer sink ----------------------------------------------------------------------------

template <class Stream>
void http1_sink<Stream>::interim(int status, const http::header_map& fields) {
  append_status_line(interim_, request_.proto_minor, status);
  append_header_lines(interim_, fields);
  interim_ += "\r\n";
}

template <class Stream>
std::error_code http1_sink<Stream>::head(http::header_map& fields, const answer_facts& facts,
                                         bool) {
  framing_input in;
  in.method = facts.method;
  in.proto_major = request_.proto_major;
  in.proto_minor = request_.proto_minor;
  in.request_close = request_.close;
  // A request that must close (a close token beside keep-alive, doubtful framing) cannot
  // have its HTTP/1.0 keep-alive honoured.
  in.wants_10_keep_alive = request_.proto_minor == 0 && !request_.close &&
                           http::has_token(request_.headers.get("Connection"), "keep-alive");
  in.status = facts.status;
  in.handler_done = facts.handler_done;
  in.first_body = facts.first_body;
  in.declared_length = facts.declared_length;
  in.close_after_reply = close_after_reply_;
  conn_.buffer_parts(interim_);
  interim_.clear();
  const framing f = frame_answer(fields, in, conn_.output());
  status_ = facts.status;
  chunking_ = f.chunking;
  close_after_reply_ = f.close_after_reply;
  announced_length_ = f.content_length;
  return conn_.write_failure();
}

template <class Stream>
base::maybe_ready<std::error_code> http1_sink<Stream>::data(std::string_view bytes, bool) {
  if (!chunking_) return conn_.write_parts(bytes);
  int n = std::snprintf(size_line_.data(), size_line_.size(), "%zx\r\n", bytes.size());
  return conn_.write_parts(std::string_view(size_line_.data(), static_cast<std::size_t>(n)), bytes,
                           "\r\n");
}

template <class Stream>
base::maybe_ready<http::io_result> http1_sink<Stream>::file(int fd, std::int64_t offset,
                                                            std::int64_t count, bool) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return conn_.send_file(fd, offset, count);
  } else {
    return http::io_result{0, std::make_error_code(std::errc::invalid_argument)};
  }
}

template <class Stream>
base::maybe_ready<std::error_code> http1_sink<Stream>::end(const http::header_map& trailers,
                                                           std::int64_t body_bytes) {
  if (chunking_) {
    std::string last_chunk = "0\r\n";
    append_header_lines(last_chunk, trailers);
    last_chunk += "\r\n";
    conn_.buffer_parts(last_chunk);
  }
  // A body shorter than its announced length leaves the client waiting for the rest.
  if (request_.method != "HEAD" && announced_length_ != -1 &&
      http::body_allowed_for_status(status_) && announced_length_ != body_bytes)
    close_after_reply_ = true;
  return conn_.flush_output();
}

template <class Stream>
base::maybe_ready<void> http1_sink<Stream>::handler_returned() {
  const bool body_settled = body_.at_end() || body_.failed() || close_after_reply_;
  if (body_settled && !base::stdout_lines_waiting()) return {};
  return settle_after_handler();
}

// A body the handler left unread is read and dropped, up to a limit, so the connection can
// carry the next request; a client still waiting for "100 Continue" never sends it, so its
// connection is closed instead.
template <class Stream>
asio::awaitable<void> http1_sink<Stream>::settle_after_handler() {
  // Whatever the handler leaves to send may complete the answer at once, so the request's
  // lines must be out first. The loop's flush was posted when they were written; queued behind
  // it, this answer waits for the lines of every answer that ends in this round to go out in
  // one write, instead of writing them itself; should they still wait, it writes them.
  if (base::stdout_lines_waiting()) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    base::flush_stdout();
  }
  if (body_.at_end() || body_.failed() || close_after_reply_) co_return;
  if (body_.continue_pending()) {
    close_after_reply_ = true;
    co_return;
  }
  std::size_t dropped = 0;
  while (dropped <= max_drain_after_handler) {
    co_await body_.wait_readable();
    base::spare_buffer scratch(drain_chunk);
    http::io_result got = co_await body_.read(scratch.span()).as_awaitable();
    if (got.ec == asio::error::eof) co_return;
    if (got.ec) break;
    dropped += got.bytes;
  }
  close_after_reply_ = true;
}

template <class Stream>
asio::awaitable<void> serve(Stream stream, std::string peer, request_handler handler) {
  return connection<Stream>::run(std::make_shared<connection<Stream>>(
      waiting_client<Stream>{{}, std::move(stream), std::move(peer), std::move(handler), {}, 0}));
}

}  // namespace

std::string refusal_answer(int status, std::string_view description) {
  std::string reason = std::to_string(status) + " " + std::string(http::status_text(status));
  if (!description.empty()) reason += ": " + std::string(description);
  std::string text = "HTTP/1.1 ";
  if (status == 501) {
    text += reason + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    text += "Unsupported transfer encoding";
    return text;
  }
  text += reason + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  text += reason;
  return text;
}

asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, std::string peer,
                                  request_handler handler) {
  return serve(std::move(socket), std::move(peer), std::move(handler));
}

asio::awaitable<void> serve_http1(tls_stream stream, std::string peer, request_handler handler) {
  return serve(std::move(stream), std::move(peer), std::move(handler));
}

}  // namespace rp::server
