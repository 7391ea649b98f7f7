#pragma once

#include <system_error>

#include <asio/ip/tcp.hpp>

namespace rp::server {

// Failures of a connection's first TLS record found before any TLS state exists.
enum class tls_record_error {
  oversized = 1,
};

const std::error_category& tls_record_category();

inline std::error_code make_error_code(tls_record_error e) {
  return {static_cast<int>(e), tls_record_category()};
}

// The largest record length a TLS peer may announce: 2^14 bytes of data and 2048 of expansion
// (RFC 5246, section 6.2.3).
inline constexpr std::size_t tls_max_record_length = 16384 + 2048;

// What the kernel's receive queue shows of a connection's first record, without taking a byte
// of it, so that the TLS layer starts with a complete record and a client that stays silent or
// stops inside its first record costs no TLS state and no buffer meanwhile: nothing yet or part
// of the record (`waiting`), the whole record (`complete`), a first byte that starts no
// handshake record (`not_handshake`), or the end of waiting (`failed`, with end of stream when
// the client finished sending first, a socket error, or `tls_record_error::oversized`).
struct first_record_state {
  enum kind { waiting, complete, not_handshake, failed } status = waiting;
  std::error_code error;
};
first_record_state peek_first_record(asio::ip::tcp::socket& socket);

}  // namespace rp::server

template <>
struct std::is_error_code_enum<rp::server::tls_record_error> : std::true_type {};
