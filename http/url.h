#pragma once

#include <string>
#include <string_view>

#include "http/request.h"

namespace rp::http {

// Replaces each "%" and two hexadecimal digits by the byte they name; "+" stays "+". Writes
// the result to `out` and returns true, or returns false (leaving `out` unspecified) when a
// "%" is not followed by two hexadecimal digits.
bool percent_decode(std::string_view in, std::string& out);

// Splits the target of an HTTP/1 request line into `out`, replacing what it held:
// - "*" gives the path "*";
// - for CONNECT (`is_connect`), a target that does not begin with "/" is an authority: it
//   becomes the host, with no scheme and no path;
// - otherwise an optional scheme (lower-cased), an optional "//" authority after a scheme
//   (userinfo dropped), the path (raw as received, and percent-decoded) and the query. A
//   scheme followed by anything but "/" is an opaque target: scheme kept, path left empty.
// Returns false for an empty target, one holding a control byte, a target that is neither of
// the forms above, an invalid host or port, or a malformed escape in the path.
bool parse_request_target(std::string_view target, bool is_connect, url& out);

}  // namespace rp::http
