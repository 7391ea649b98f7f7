#pragma once

#include <span>
#include <string_view>

#include <nghttp2/nghttp2.h>

#include "http/header_map.h"
#include "server/answer_fields.h"

namespace rp::server {

// An answer's fields as name/value pairs for the protocol library, which copies and lower-cases
// them at once: ":status" first when `status` is not empty, then every line of `fields` and the
// fields the server adds (a non-empty one of `added` replaces the lines of its name), sorted by
// name as on HTTP/1, except the connection-specific ones, which HTTP/2 forbids (RFC 9113 section
// 8.2.2). The pairs point into the arguments and live in a buffer of the calling thread, so they
// are valid until its next call.
std::span<const nghttp2_nv> to_name_value_pairs(std::string_view status,
                                                const http::header_map& fields,
                                                const added_fields& added = {});

}  // namespace rp::server
