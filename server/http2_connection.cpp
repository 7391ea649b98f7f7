#include "server/http2_connection.h"

#include <chrono>
#include <memory>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/idle_poller.h"
#include "base/log.h"
#include "server/answer_core.h"
#include "server/client_input.h"
#include "server/http2_request.h"
#include "server/http2_session.h"
#include "server/http2_settings.h"
#include "server/http2_stream.h"
#include "server/request_dispatch.h"

namespace rp::server {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr auto preface_wait = std::chrono::seconds(10);
constexpr auto first_frame_wait = std::chrono::seconds(2);
// Bytes asked of the TLS stream per read: a little more than one full TLS record.
constexpr std::size_t read_size = 16 * 1024 + 512;
// RFC 9113 section 7.
constexpr std::uint32_t protocol_error = 0x1;
constexpr std::uint32_t internal_error = 0x2;

bool simply_closed(std::error_code ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

class connection final : public http2_link,
                         public http2_session::observer,
                         public std::enable_shared_from_this<connection> {
 public:
  connection(tls_stream stream, std::string peer, request_handler handler)
      : stream_(std::move(stream)),
        peer_(std::move(peer)),
        handler_(std::move(handler)),
        session_(*this, http2_settings{}),
        writer_wake_(stream_.get_executor(), asio::steady_timer::time_point::max()),
        deadline_(stream_.get_executor()) {}

  asio::awaitable<void> run();

  http2_session& session() override { return session_; }
  void wake_writer() override { writer_wake_.cancel(); }

  void on_request(std::int32_t stream, http2_request_head&& head) override;
  void on_body(std::int32_t stream) override { notify(stream); }
  void on_send_ready(std::int32_t stream) override;
  void on_stream_closed(std::int32_t stream, std::uint32_t error_code) override;

 private:
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  void watch_deadline(std::chrono::steady_clock::duration wait);
  void on_deadline();
  void after_receive();
  void report_end();
  asio::awaitable<std::error_code> wait_for_socket(read_attempt::kind outcome);
  void close_socket() { base::close_polled(stream_.next_layer(), &poll_); }
  void notify(std::int32_t stream);
  asio::awaitable<void> serve_stream(std::shared_ptr<http2_stream_state> state);

  // Declared before the stream, whose socket it must outlive.
  base::poll_entry poll_;
  tls_stream stream_;
  std::string peer_;
  request_handler handler_;
  http2_session session_;
  std::unordered_map<std::int32_t, std::shared_ptr<http2_stream_state>> streams_;
  asio::steady_timer writer_wake_;
  asio::steady_timer deadline_;
  bool waiting_first_frame_ = false;
  bool first_frame_seen_ = false;
  bool timed_out_ = false;
  bool reading_done_ = false;
  std::error_code read_error_;
};

asio::awaitable<void> connection::run() {
  auto self = shared_from_this();
  watch_deadline(preface_wait);
  co_await (read_loop() && write_loop());
  deadline_.cancel();
  // A fault found inside a frame is known once its GOAWAY is framed, so only now.
  report_end();
  for (auto& [id, state] : streams_)
    state->close();
  streams_.clear();
}

// Reads until the client closes, the session wants no more, or the socket is closed under it.
// Reads never wait: one that finds nothing (or finds that TLS must first write) waits for the
// socket and tries again. What a read got is handed to the session at once, which has consumed
// it when it returns, so all connections of a thread share one read buffer and an idle
// connection holds none. When the TLS library holds nothing more and its last read emptied the
// socket, the loop waits before it reads again instead of asking for what is not there.
asio::awaitable<void> connection::read_loop() {
  thread_local const std::unique_ptr<char[]> shared_buffer(new char[read_size]);
  const asio::mutable_buffer buffer(shared_buffer.get(), read_size);
  stream_.note_socket_reads(poll_.settled);
  while (session_.wants_read()) {
    read_attempt got = read_without_waiting(stream_, buffer);
    if (got.outcome != read_attempt::got) {
      std::error_code ec = co_await wait_for_socket(got.outcome);
      if (!ec) continue;
      got = read_attempt{read_attempt::got, 0, ec};
    }
    if (got.error) {
      read_error_ = got.error;
      break;
    }
    session_.receive(std::span<const char>(shared_buffer.get(), got.bytes));
    after_receive();
    wake_writer();
    if (poll_.poller && poll_.settled && !stream_.holds_input() && session_.wants_read()) {
      if (std::error_code ec = co_await wait_for_socket(read_attempt::found_nothing)) {
        read_error_ = ec;
        break;
      }
    }
  }
  reading_done_ = true;
  wake_writer();
}

// Readability is waited for in the loop's idle poller, which costs no system call per wait;
// writability with Asio's wait.
asio::awaitable<std::error_code> connection::wait_for_socket(read_attempt::kind outcome) {
  tcp::socket& socket = tcp_of(stream_);
  if (outcome == read_attempt::found_nothing) {
    auto [ec] = co_await base::async_wait_readable(socket, poll_, use_tuple);
    co_return ec;
  }
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
  co_return ec;
}

// Writes the session's output, one write at a time, until nothing more will come. Streams that
// ended since the last write have their log lines out before their ends go: one write of
// standard output for all of them.
asio::awaitable<void> connection::write_loop() {
  for (;;) {
    std::span<const char> out = session_.take_output();
    if (!out.empty()) {
      base::flush_stdout();
      auto [ec, n] =
          co_await asio::async_write(stream_, asio::buffer(out.data(), out.size()), use_tuple);
      if (ec) break;
      continue;
    }
    if (reading_done_ || (!session_.wants_read() && !session_.wants_write())) break;
    co_await writer_wake_.async_wait(use_tuple);
  }
  close_socket();
}

void connection::watch_deadline(std::chrono::steady_clock::duration wait) {
  deadline_.expires_after(wait);
  deadline_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->on_deadline();
  });
}

// A client that sends no preface is dropped without a word; one that sends the preface and
// then no frame is named.
void connection::on_deadline() {
  if (session_.frames_received() > 0) return;
  timed_out_ = true;
  if (session_.preface_received())
    base::log_line("timeout waiting for SETTINGS frames from " + peer_);
  close_socket();
}

void connection::after_receive() {
  if (first_frame_seen_ || !session_.preface_received()) return;
  if (session_.frames_received() > 0) {
    first_frame_seen_ = true;
    deadline_.cancel();
  } else if (!waiting_first_frame_) {
    waiting_first_frame_ = true;
    watch_deadline(first_frame_wait);
  }
}

void connection::report_end() {
  if (const auto& fault = session_.fault()) {
    switch (fault->what) {
      case http2_fault::kind::bad_preface:
        base::log_line("http2: server: error reading preface from client " + peer_ + ": " +
                       fault->text);
        return;
      case http2_fault::kind::protocol:
        base::log_line("http2: server connection error from " + peer_ + ": " + fault->text);
        return;
      case http2_fault::kind::internal:
        base::log_line("http2: server closing client connection: " + fault->text);
        return;
    }
  }
  if (read_error_ && !session_.preface_received() && !timed_out_ && !simply_closed(read_error_))
    base::log_line("http2: server: error reading preface from client " + peer_ + ": " +
                   read_error_.message());
}

void connection::notify(std::int32_t stream) {
  auto found = streams_.find(stream);
  if (found != streams_.end()) found->second->notify();
}

void connection::on_send_ready(std::int32_t stream) {
  auto found = streams_.find(stream);
  if (found == streams_.end()) return;
  found->second->send_pending = false;
  found->second->notify();
}

void connection::on_stream_closed(std::int32_t stream, std::uint32_t) {
  auto found = streams_.find(stream);
  if (found == streams_.end()) return;
  found->second->close();
  streams_.erase(found);
}

// The request is built where its task will read it, so its fields are moved only once.
void connection::on_request(std::int32_t stream, http2_request_head&& head) {
  auto state = std::make_shared<http2_stream_state>(stream, stream_.get_executor());
  http::request& request = state->request;
  if (!make_http2_request(std::move(head), request)) {
    session_.reset(stream, protocol_error);
    return;
  }
  request.remote_addr = peer_;
  request.tls = true;
  streams_.emplace(stream, state);
  asio::co_spawn(stream_.get_executor(), serve_stream(state),
                 [self = shared_from_this(), state](std::exception_ptr escaped) {
                   if (!escaped || state->closed()) return;
                   self->session_.reset(state->id(), internal_error);
                   self->wake_writer();
                 });
}

asio::awaitable<void> connection::serve_stream(std::shared_ptr<http2_stream_state> state) {
  auto self = shared_from_this();
  http::request& request = state->request;
  http2_body body(*this, *state, request);
  request.body = &body;
  http2_sink sink(*this, *state);
  answer_core writer(sink, request.method);
  co_await dispatch_request(request, writer, handler_);
  co_await writer.finish();
}

}  // namespace

asio::awaitable<void> serve_http2(tls_stream stream, std::string peer, request_handler handler) {
  auto conn = std::make_shared<connection>(std::move(stream), std::move(peer), std::move(handler));
  co_await conn->run();
}

}  // namespace rp::server
