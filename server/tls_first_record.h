#pragma once

#include <system_error>

#include <asio/awaitable.hpp>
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

// Waits until the kernel holds the whole first record of `socket`, whose first byte has been
// seen to be a handshake record, without taking a byte from it: the TLS layer then starts with
// a complete record, and a client that stays silent or stops inside its first record costs no
// TLS state and no buffer meanwhile. Returns end of stream when the client finishes sending
// before the record is whole, a socket error, or `tls_record_error::oversized`.
asio::awaitable<std::error_code> await_first_record(asio::ip::tcp::socket& socket);

}  // namespace rp::server

template <>
struct std::is_error_code_enum<rp::server::tls_record_error> : std::true_type {};
