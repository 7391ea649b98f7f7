#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "base/idle_poller.h"
#include "base/maybe_ready.h"
#include "base/unsent_parts.h"
#include "http/answer_writer.h"

namespace rp::proxy {

// A connection to an upstream or to the proxy in front of it: plain TCP, or TLS over TCP for
// an HTTPS proxy. It stays where it was made: the loop's idle poller knows it by its address.
class upstream_stream {
 public:
  explicit upstream_stream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  upstream_stream(std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls)
      : socket_(tls->get_executor()), tls_(std::move(tls)) {}
  upstream_stream(const upstream_stream&) = delete;
  upstream_stream& operator=(const upstream_stream&) = delete;

  asio::awaitable<http::io_result> read_some(std::span<char> into);
  // Appends the next bytes the upstream sends to `in`: at least one, or an error (eof at the
  // end). On plain TCP it reads with a plain system call, trying at once unless `expect_wait`
  // says the bytes are not there yet, and holds no buffer while it waits for them, in the
  // loop's idle poller.
  asio::awaitable<std::error_code> read_into(std::string& in, bool expect_wait);
  // Plain TCP sends with a plain system call and waits only when the socket is full. The parts
  // must stay valid until a write that has to wait has been awaited.
  base::maybe_ready<std::error_code> write(std::string_view first, std::string_view second = {},
                                           std::string_view third = {});
  // Closes the socket; a wait pending on it fails.
  void close();
  bool is_open() const;
  asio::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : socket_; }
  // Before the socket moves to another loop.
  void leave_loop() { base::idle_poller::leave(poll_, socket_.native_handle()); }

 private:
  asio::awaitable<std::error_code> write_tls(std::string_view first, std::string_view second,
                                             std::string_view third);
  asio::awaitable<std::error_code> write_rest(base::unsent_parts unsent);

  // Declared before the sockets, which it must outlive.
  base::poll_entry poll_;
  asio::ip::tcp::socket socket_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls_;
};

}  // namespace rp::proxy
