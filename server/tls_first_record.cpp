#include "server/tls_first_record.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string>

namespace rp::server {
namespace {

using asio::ip::tcp;
constexpr unsigned char tls_handshake_record = 0x16;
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

}  // namespace

first_record_state peek_first_record(tcp::socket& socket) {
  const int fd = socket.native_handle();
  std::array<unsigned char, record_header_size> header{};
  ssize_t n;
  do {
    n = ::recv(fd, header.data(), header.size(), MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return {first_record_state::failed, asio::error::eof};
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
    return {first_record_state::failed, last_socket_error()};
  if (n > 0 && header[0] != tls_handshake_record) return {first_record_state::not_handshake, {}};
  if (n == static_cast<ssize_t>(header.size())) {
    const std::size_t length = std::size_t{header[3]} << 8 | header[4];
    if (length > tls_max_record_length)
      return {first_record_state::failed, tls_record_error::oversized};
    std::error_code ec;
    const std::size_t queued = socket.available(ec);
    if (ec) return {first_record_state::failed, ec};
    if (queued >= record_header_size + length) return {first_record_state::complete, {}};
  }
  if (n > 0 && client_finished_sending(fd)) {
    discard_queued_input(fd);
    return {first_record_state::failed, asio::error::eof};
  }
  return {};
}

const std::error_category& tls_record_category() {
  static const category instance;
  return instance;
}

}  // namespace rp::server
