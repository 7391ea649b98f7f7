#pragma once

#include <system_error>

namespace rp::http {

// Failures of the HTTP layer itself, as opposed to those of the network.
enum class error {
  body_not_allowed = 1,
  content_length_exceeded,
  connection_taken_over,
  take_over_not_supported,
  unexpected_end_of_body,
  malformed_chunked_body,
  answer_abandoned,
};

const std::error_category& error_category();

inline std::error_code make_error_code(error e) {
  return {static_cast<int>(e), error_category()};
}

}  // namespace rp::http

template <>
struct std::is_error_code_enum<rp::http::error> : std::true_type {};
