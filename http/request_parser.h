#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/request.h"

namespace rp::http {

// The most bytes a request line and header block may take, the final empty line included.
inline constexpr std::size_t max_request_head_bytes = 1'052'672;

// Why a request head was refused, and the status the server answers with.
enum class head_error {
  none,
  too_large,                  // 431
  unsupported_transfer_code,  // 501
  bad_request,                // 400, with an optional short description
  version_not_supported,      // 505
};

struct head_parse_result {
  enum class state { complete, partial, error };
  state outcome = state::partial;
  // Bytes of the input that make up the head (its final empty line included) when complete.
  std::size_t consumed = 0;
  head_error error = head_error::none;
  // For bad_request: the description that follows "400 Bad Request: ", or empty when none is
  // given. For the other errors: a text for diagnostics only.
  std::string reason;
};

// Parses one HTTP/1.x request head from the start of `input` into `out`. Pure: it keeps no
// state between calls, so a partial result is retried with more bytes. Empty lines before the
// request line are skipped and counted in `consumed`. Lines may end in CRLF or a bare LF.
// A head that is not complete within max_request_head_bytes is `too_large`.
head_parse_result parse_request_head(std::string_view input, request_head& out);

}  // namespace rp::http
