#include "server/listener.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <variant>

#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/exact_allocator.h"
#include "base/log.h"
#include "base/text.h"
#include "server/http1_connection.h"
#include "server/http2_connection.h"
#include "server/socket_setup.h"
#include "server/task_escape.h"
#include "server/tls_credentials.h"
#include "server/tls_first_record.h"
#include "server/tls_stream.h"

namespace rp::server {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view plain_http_on_tls_answer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
// A fatal "record_overflow" alert record (RFC 8446, sections 5.1 and 6).
constexpr std::string_view record_overflow_alert("\x15\x03\x03\x00\x02\x02\x16", 7);

std::string accept_delay_text(std::chrono::milliseconds delay) {
  return base::format_duration(delay);
}

// Accepts connections for ever, handing each to `serve` with the next executor in turn, which
// the connection lives on; returns the text of a failure that does not pass.
template <class Serve>
asio::awaitable<std::string> accept_loop(tcp::acceptor& acceptor,
                                         const std::vector<asio::any_io_executor>& executors,
                                         Serve serve) {
  const std::string local = endpoint_text(acceptor.local_endpoint());
  std::chrono::milliseconds delay{0};
  std::size_t turn = 0;
  for (;;) {
    const asio::any_io_executor& ex = executors[turn++ % executors.size()];
    auto [ec, socket] = co_await acceptor.async_accept(ex, use_tuple);
    if (!ec) {
      delay = std::chrono::milliseconds{0};
      configure_accepted(socket);
      std::error_code peer_ec;
      tcp::endpoint remote = socket.remote_endpoint(peer_ec);
      std::string peer = peer_ec ? std::string() : endpoint_text(remote);
      serve(ex, std::move(socket), std::move(peer));
      continue;
    }
    std::string reason = "accept tcp " + local + ": accept4: " + base::errno_text(ec.value());
    if (!is_temporary_accept_error(ec)) co_return reason;
    delay = delay.count() == 0 ? std::chrono::milliseconds{5} : delay * 2;
    delay = std::min(delay, std::chrono::milliseconds{1000});
    base::log_line("http: Accept error: " + reason + "; retrying in " + accept_delay_text(delay));
    asio::steady_timer pause(acceptor.get_executor(), delay);
    co_await pause.async_wait(use_tuple);
  }
}

bool looks_like_http(std::string_view first_bytes) {
  for (std::string_view method : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
    if (first_bytes == method) return true;
  }
  return false;
}

std::string handshake_error_text(std::error_code ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  return ec.message();
}

// Answers and closes without turning unread input into a reset that would destroy the answer.
asio::awaitable<void> answer_and_close(tcp::socket& socket, std::string_view answer) {
  co_await asio::async_write(socket, asio::buffer(answer.data(), answer.size()), use_tuple);
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer deadline(socket.get_executor(), std::chrono::milliseconds(500));
  deadline.async_wait([&socket](std::error_code ec) {
    std::error_code ignore;
    if (!ec) socket.close(ignore);
  });
  std::array<char, 1024> scratch;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
  }
  deadline.cancel();
  socket.close(ignored);
}

struct alpn_preference {
  std::vector<unsigned char> wire;  // length-prefixed protocol names
};

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                unsigned in_len, void* arg) {
  const auto* preference = static_cast<const alpn_preference*>(arg);
  unsigned char* chosen = nullptr;
  int result = SSL_select_next_proto(&chosen, out_len, preference->wire.data(),
                                     static_cast<unsigned>(preference->wire.size()), in, in_len);
  if (result != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::variant<std::unique_ptr<asio::ssl::context>, std::string> make_tls_context(
    const tls_credentials& credentials, const alpn_preference& alpn) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  // TLS 1.0 and 1.1 clients must still be served, which the library's default level forbids.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate(ctx, credentials.chain.front().get()) != 1)
    return std::string("tls: cannot use certificate");
  for (std::size_t i = 1; i < credentials.chain.size(); ++i)
    SSL_CTX_add1_chain_cert(ctx, credentials.chain[i].get());
  if (SSL_CTX_use_PrivateKey(ctx, credentials.key.get()) != 1)
    return std::string("tls: private key does not match public key");
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, const_cast<alpn_preference*>(&alpn));
  return context;
}

bool negotiated_h2(const SSL* ssl) {
  const unsigned char* chosen = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl, &chosen, &length);
  return std::string_view(reinterpret_cast<const char*>(chosen), length) == "h2";
}

// A connection whose first TLS record has not arrived whole: what serving it needs, held by
// its readiness wait alone.
struct tls_arrival {
  tcp::socket socket;
  std::string peer;
  asio::ssl::context& context;
  request_handler handler;
};

void log_handshake_error(const std::string& peer, std::string_view reason) {
  base::log_line("http: TLS handshake error from " + peer + ": " + std::string(reason));
}

// A first record that is no TLS handshake: a plain HTTP request gets told where it went.
asio::awaitable<void> refuse_non_tls(tcp::socket socket, std::string peer) {
  std::array<char, 5> first{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(first), use_tuple);
  if (n == first.size() && looks_like_http({first.data(), n})) {
    co_await answer_and_close(socket, plain_http_on_tls_answer);
    co_return;
  }
  log_handshake_error(
      peer, ec ? handshake_error_text(ec) : "tls: first record does not look like a TLS handshake");
}

asio::awaitable<void> refuse_oversized(tcp::socket socket) {
  co_await answer_and_close(socket, record_overflow_alert);
}

asio::awaitable<void> handshake_and_serve(tcp::socket socket, std::string peer,
                                          asio::ssl::context& context, request_handler handler) {
  tls_stream stream(std::move(socket), context.native_handle());
  auto [handshake_ec] = co_await stream.async_handshake(use_tuple);
  if (handshake_ec) {
    log_handshake_error(peer, handshake_error_text(handshake_ec));
    co_return;
  }
  if (negotiated_h2(stream.native_handle())) {
    co_await serve_http2(std::move(stream), std::move(peer), std::move(handler));
  } else {
    co_await serve_http1(std::move(stream), std::move(peer), std::move(handler));
  }
}

// Starts a connection's task on the connection's loop.
template <class Task>
void spawn_for(const asio::any_io_executor& executor, const std::string& peer, Task task) {
  asio::co_spawn(executor, std::move(task),
                 [peer](std::exception_ptr e) { report_escape(e, peer); });
}

void serve_tls_connection(std::unique_ptr<tls_arrival> arrival);

// The handler of the wait for more of a first record; its operation is taken at its own size,
// since the wait may last long.
struct look_again : base::exactly_allocated {
  std::unique_ptr<tls_arrival> arrival;

  void operator()(std::error_code ec) {
    if (ec) {
      log_handshake_error(arrival->peer, handshake_error_text(ec));
      return;
    }
    serve_tls_connection(std::move(arrival));
  }
};

// What the first record shows decides the connection's next step; while it is still coming,
// the connection waits for readability with no task and no TLS state. The loop runs on one
// thread, so nothing can consume a readiness edge between the peek and the wait that follows it
// in the same turn: bytes that arrive after the peek always wake the wait.
void serve_tls_connection(std::unique_ptr<tls_arrival> arrival) {
  const first_record_state state = peek_first_record(arrival->socket);
  tcp::socket& socket = arrival->socket;
  const std::string& peer = arrival->peer;
  const asio::any_io_executor executor = socket.get_executor();
  switch (state.status) {
    case first_record_state::waiting:
      socket.async_wait(tcp::socket::wait_read, look_again{{}, std::move(arrival)});
      return;
    case first_record_state::complete:
      spawn_for(executor, peer,
                handshake_and_serve(std::move(socket), peer, arrival->context,
                                    std::move(arrival->handler)));
      return;
    case first_record_state::not_handshake:
      spawn_for(executor, peer, refuse_non_tls(std::move(socket), peer));
      return;
    case first_record_state::failed:
      log_handshake_error(peer, handshake_error_text(state.error));
      if (state.error == tls_record_error::oversized)
        spawn_for(executor, peer, refuse_oversized(std::move(socket)));
      return;
  }
}

alpn_preference wire_form(const std::vector<std::string>& protocols) {
  alpn_preference preference;
  for (const auto& name : protocols) {
    preference.wire.push_back(static_cast<unsigned char>(name.size()));
    preference.wire.insert(preference.wire.end(), name.begin(), name.end());
  }
  return preference;
}

}  // namespace

asio::awaitable<std::string> run_plain(std::string address, serving how) {
  auto listening = listen_tcp(co_await asio::this_coro::executor, address);
  if (auto* error = std::get_if<std::string>(&listening)) co_return *error;
  tcp::acceptor& acceptor = std::get<tcp::acceptor>(listening);
  co_return co_await accept_loop(
      acceptor, how.executors,
      [&how](const asio::any_io_executor& executor, tcp::socket socket, std::string peer) {
        spawn_for(executor, peer, serve_http1(std::move(socket), peer, how.handler));
      });
}

asio::awaitable<std::string> run_tls(std::string address, std::string cert_file,
                                     std::string key_file, std::vector<std::string> alpn,
                                     serving how) {
  auto listening = listen_tcp(co_await asio::this_coro::executor, address);
  if (auto* error = std::get_if<std::string>(&listening)) co_return *error;
  tcp::acceptor& acceptor = std::get<tcp::acceptor>(listening);

  auto loaded = load_key_pair(cert_file, key_file);
  if (auto* error = std::get_if<std::string>(&loaded)) co_return *error;
  const alpn_preference preference = wire_form(alpn);
  auto made = make_tls_context(std::get<tls_credentials>(loaded), preference);
  if (auto* error = std::get_if<std::string>(&made)) co_return *error;
  asio::ssl::context& context = *std::get<std::unique_ptr<asio::ssl::context>>(made);

  co_return co_await accept_loop(acceptor, how.executors,
                                 [&context, &how](const asio::any_io_executor& executor,
                                                  tcp::socket socket, std::string peer) {
                                   auto arrival = std::make_unique<tls_arrival>(tls_arrival{
                                       std::move(socket), std::move(peer), context, how.handler});
                                   // The first look at the socket, and its wait, belong to the loop
                                   // the connection lives on.
                                   asio::post(executor, [arrival = std::move(arrival)]() mutable {
                                     serve_tls_connection(std::move(arrival));
                                   });
                                 });
}

}  // namespace rp::server
