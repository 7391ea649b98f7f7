/*
 * Reads and writes a connection over plain TCP or TLS behind the same calls. TLS goes through
 * asio's stream operations, while read_into() and write() on plain TCP use direct system calls and
 * wait when the socket would block. Plain reads share a poll entry whose settled flag records
 * whether the last read is known to have emptied the socket.
 */
#include "proxy/upstream_stream.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/spare_buffer.h"

namespace rp::proxy {
namespace {

// Errors come back as values beside the byte count rather than as exceptions.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// The most one read takes; an answer head or a piece of body.
constexpr std::size_t read_chunk = 16 * 1024;

// One read that does not wait: would_block when the socket has nothing yet. `drained` tells
// whether it left the socket empty.
std::error_code receive_now(asio::ip::tcp::socket& socket, std::string& in, bool& drained) {
  base::spare_buffer chunk(read_chunk);
  drained = true;
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n > 0) {
      // A read that fills the buffer may have left more behind; a shorter one took all there was
      // at that moment.
      drained = static_cast<std::size_t>(n) < chunk.size();
      in.append(chunk.data(), static_cast<std::size_t>(n));
      return std::error_code{};
    }
    if (n == 0) return asio::error::eof;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    if (errno != EINTR) return std::error_code(errno, std::system_category());
  }
}

}  // namespace

asio::awaitable<http::io_result> upstream_stream::read_some(std::span<char> into) {
  auto buffer = asio::buffer(into.data(), into.size());
  if (tls_) {
    auto [ec, n] = co_await tls_->async_read_some(buffer, use_tuple);
    co_return http::io_result{n, ec};
  }
  auto [ec, n] = co_await socket_.async_read_some(buffer, use_tuple);
  // Whether that read emptied the socket is not known, so the next wait reads first.
  poll_.settled = false;
  co_return http::io_result{n, ec};
}

asio::awaitable<std::error_code> upstream_stream::read_into(std::string& in, bool expect_wait) {
  if (tls_) {
    base::spare_buffer chunk(read_chunk);
    auto [ec, n] =
        co_await tls_->async_read_some(asio::buffer(chunk.data(), chunk.size()), use_tuple);
    // Appended before the error is returned, so bytes that arrive along with one are kept.
    in.append(chunk.data(), n);
    co_return ec;
  }
  // would_block is only a starting value here: it sends an expected wait straight into the loop,
  // without a recv that would likely find nothing.
  std::error_code ec =
      expect_wait ? asio::error::would_block : receive_now(socket_, in, poll_.settled);
  while (ec == asio::error::would_block) {
    auto [wait_ec] = co_await base::async_wait_readable(socket_, poll_, use_tuple);
    if (wait_ec) co_return wait_ec;
    ec = receive_now(socket_, in, poll_.settled);
  }
  co_return ec;
}

base::maybe_ready<std::error_code> upstream_stream::write(std::string_view first,
                                                          std::string_view second,
                                                          std::string_view third) {
  if (tls_) return write_tls(first, second, third);
  base::unsent_parts unsent;
  unsent.reset({first, second, third});
  std::error_code ec = unsent.send(socket_.native_handle(), 0);
  // Success and real errors alike are returned ready, without a coroutine; only a full socket
  // hands what is left to write_rest().
  if (ec != asio::error::would_block) return ec;
  return write_rest(unsent);
}

asio::awaitable<std::error_code> upstream_stream::write_tls(std::string_view first,
                                                            std::string_view second,
                                                            std::string_view third) {
  std::array<asio::const_buffer, 3> buffers{asio::buffer(first.data(), first.size()),
                                            asio::buffer(second.data(), second.size()),
                                            asio::buffer(third.data(), third.size())};
  auto [ec, n] = co_await asio::async_write(*tls_, buffers, use_tuple);
  co_return ec;
}

// Takes the parts by value, since the local in write() is gone by the time this resumes. It waits
// before sending because the send just before found the socket full.
asio::awaitable<std::error_code> upstream_stream::write_rest(base::unsent_parts unsent) {
  std::error_code ec = asio::error::would_block;
  while (ec == asio::error::would_block) {
    auto [wait_ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, use_tuple);
    if (wait_ec) co_return wait_ec;
    ec = unsent.send(socket_.native_handle(), 0);
  }
  co_return ec;
}

void upstream_stream::close() {
  base::close_polled(socket(), &poll_);
}

bool upstream_stream::is_open() const {
  // With TLS, socket_ is built from the executor alone and stays closed, so the stream's own
  // socket must be asked.
  return tls_ ? tls_->next_layer().is_open() : socket_.is_open();
}

}  // namespace rp::proxy
