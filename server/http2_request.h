#pragma once

#include "http/request.h"
#include "server/http2_request_head.h"

namespace rp::server {

// Fills `out` from an HTTP/2 request's header block: version 2.0, the path as the target (the
// authority for CONNECT in authority form, whose path stays empty), the authority as the host.
// Returns false when the path is not a valid request target.
bool make_http2_request(http2_request_head&& head, http::request& out);

}  // namespace rp::server
