#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/compose.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

namespace rp::server {

// The server side of a TLS connection, with OpenSSL reading and writing the socket itself and
// holding its record buffers only while a record is in flight. A connection that waits for its
// client therefore keeps its TLS session and nothing more: no buffer pair between the library
// and the socket, no copy of a record.
//
// The asynchronous operations have the shape of Asio's stream operations, so composed
// operations (asio::async_write) and completion tokens work on it. One read and one write may
// be in flight at once; each waits for the socket's readiness that OpenSSL asks for and then
// retries the same call, as OpenSSL requires. The stream must not move while one is in flight.
// OpenSSL knows the socket by its descriptor number, which the system gives to the next
// connection once the socket is closed, so every call first checks that the socket is open.
class tls_stream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;

  // Takes over `socket` for a server-side connection under `context`.
  tls_stream(asio::ip::tcp::socket socket, SSL_CTX* context);

  executor_type get_executor() { return socket_.get_executor(); }
  asio::ip::tcp::socket& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_.get(); }

  template <class Token>
  auto async_handshake(Token&& token) {
    auto attempt = [](tls_stream& s, std::size_t&) { return s.handshake_now(); };
    return asio::async_compose<Token, void(std::error_code)>(
        step_op<decltype(attempt), false>(*this, attempt), token, socket_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    auto attempt = [into = first_non_empty<asio::mutable_buffer>(buffers)](
                       tls_stream& s, std::size_t& n) { return s.read_now(into, n); };
    return asio::async_compose<Token, void(std::error_code, std::size_t)>(
        step_op<decltype(attempt), true>(*this, attempt), token, socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    auto attempt = [from = first_non_empty<asio::const_buffer>(buffers)](
                       tls_stream& s, std::size_t& n) { return s.write_now(from, n); };
    return asio::async_compose<Token, void(std::error_code, std::size_t)>(
        step_op<decltype(attempt), true>(*this, attempt), token, socket_);
  }

  // What one call into OpenSSL needs next: nothing (it is done, `error` tells how), or
  // readiness of the socket for reading or for writing before the same call is made again.
  enum class want { nothing, read, write };
  struct step {
    want next = want::nothing;
    std::error_code error;
  };

  // One read that does not wait: bytes, end of stream or an error; or what to wait for.
  step read_now(asio::mutable_buffer into, std::size_t& bytes);
  // Whether the TLS library holds bytes of the client's that a read would return or decode.
  bool holds_input() const { return SSL_has_pending(ssl_.get()) == 1; }
  // From now on `socket_drained` tells after each read of the socket by the TLS library
  // whether that read left the socket empty (it got less than it asked for, or nothing). The
  // flag must outlive the stream.
  void note_socket_reads(bool& socket_drained);

 private:
  struct ssl_free {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  step handshake_now();
  step write_now(asio::const_buffer from, std::size_t& bytes);
  step finish_call(int result);

  // OpenSSL takes one buffer per call, as Asio's own TLS stream does.
  template <class Buffer, class Buffers>
  static Buffer first_non_empty(const Buffers& buffers) {
    const auto end = asio::buffer_sequence_end(buffers);
    for (auto it = asio::buffer_sequence_begin(buffers); it != end; ++it) {
      if (it->size() != 0) return Buffer(*it);
    }
    return Buffer();
  }

  // Makes `attempt` until it needs no readiness, waiting for what it asks for in between. An
  // operation that is done at once completes through a post, never inside its initiation.
  template <class Attempt, bool CountsBytes>
  struct step_op {
    step_op(tls_stream& s, Attempt a) : stream(s), attempt(std::move(a)) {}

    tls_stream& stream;
    Attempt attempt;
    std::size_t bytes = 0;
    std::error_code result;
    bool waited = false;
    bool done = false;

    template <class Self>
    void operator()(Self& self, std::error_code wait_error = {}) {
      if (!done) {
        const step next = wait_error ? step{want::nothing, wait_error} : attempt(stream, bytes);
        if (next.next != want::nothing) {
          waited = true;
          const auto readiness = next.next == want::read ? asio::socket_base::wait_read
                                                         : asio::socket_base::wait_write;
          return stream.socket_.async_wait(readiness, std::move(self));
        }
        result = next.error;
        done = true;
        if (!waited) return asio::post(stream.get_executor(), std::move(self));
      }
      if constexpr (CountsBytes) {
        self.complete(result, bytes);
      } else {
        self.complete(result);
      }
    }
  };

  asio::ip::tcp::socket socket_;
  std::unique_ptr<SSL, ssl_free> ssl_;
};

}  // namespace rp::server
