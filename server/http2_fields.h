#pragma once

#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "http/header_map.h"

namespace rp::server {

// An answer's fields as name/value pairs for the protocol library, which copies and lower-cases
// them: ":status" first when `status` is not empty, then every line of `fields`, sorted by name
// as on HTTP/1, except the connection-specific ones, which HTTP/2 forbids (RFC 9113 section 8.2.2).
// The pairs point into `status` and `fields`, so both must outlive them.
std::vector<nghttp2_nv> to_name_value_pairs(std::string_view status,
                                            const http::header_map& fields);

}  // namespace rp::server
