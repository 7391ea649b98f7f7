#include "server/tls_first_record.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace rp::server {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Content type, protocol version and length (RFC 5246, section 6.2.1).
constexpr std::size_t record_header_size = 5;

class category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls record"; }
  std::string message(int value) const override {
    switch (static_cast<tls_record_error>(value)) {
      case tls_record_error::oversized:
        return "tls: first record is longer than " + std::to_string(tls_max_record_length) +
               " bytes";
    }
    return "tls record error";
  }
};

std::error_code last_socket_error() {
  return {errno, asio::error::get_system_category()};
}

// True once the client has sent its FIN: bytes that are still queued show no end of stream to a
// peek, so it is asked of the socket itself.
bool client_finished_sending(int fd) {
  pollfd query{fd, POLLRDHUP, 0};
  return ::poll(&query, 1, 0) == 1 && (query.revents & POLLRDHUP) != 0;
}

// Bytes left unread would turn the close that follows into a reset; a peer that has finished
// sending is owed the orderly close it gets after a read. TCP drops them without a copy.
void discard_queued_input(int fd) {
  while (::recv(fd, nullptr, tls_max_record_length, MSG_TRUNC | MSG_DONTWAIT) > 0) {
  }
}

// What the kernel's receive queue shows now: `complete` with no error once the first record is
// there whole; neither while it is still arriving; an error when waiting is over.
struct first_record_state {
  bool complete = false;
  std::error_code error;
};

first_record_state peek_first_record(tcp::socket& socket) {
  const int fd = socket.native_handle();
  std::array<unsigned char, record_header_size> header{};
  ssize_t n;
  do {
    n = ::recv(fd, header.data(), header.size(), MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return {false, asio::error::eof};
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {false, last_socket_error()};
  if (n == static_cast<ssize_t>(header.size())) {
    const std::size_t length = std::size_t{header[3]} << 8 | header[4];
    if (length > tls_max_record_length) return {false, tls_record_error::oversized};
    std::error_code ec;
    const std::size_t queued = socket.available(ec);
    if (ec) return {false, ec};
    if (queued >= record_header_size + length) return {true, {}};
  }
  if (client_finished_sending(fd)) {
    discard_queued_input(fd);
    return {false, asio::error::eof};
  }
  return {};
}

}  // namespace

const std::error_category& tls_record_category() {
  static const category instance;
  return instance;
}

// The loop runs on one thread, so nothing can consume a readiness edge between the peek and the
// wait that follows it in the same turn: bytes that arrive after the peek always wake the wait.
asio::awaitable<std::error_code> await_first_record(tcp::socket& socket) {
  for (;;) {
    const first_record_state state = peek_first_record(socket);
    if (state.complete || state.error) co_return state.error;
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) co_return ec;
  }
}

}  // namespace rp::server
