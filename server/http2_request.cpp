/*
 * Turns a collected header block into a request, moving its strings; on failure `out` stays partly
 * filled.
 */
#include "server/http2_request.h"

#include <utility>

#include "http/url.h"

namespace rp::server {

bool make_http2_request(http2_request_head&& head, http::request& out) {
  const bool is_connect = head.method == "CONNECT";
  out.method = std::move(head.method);
  out.proto_major = 2;
  out.proto_minor = 0;
  // The authority is copied here because the host still takes it below.
  out.target = is_connect && head.path.empty() ? head.authority : std::move(head.path);
  if (!http::parse_request_target(out.target, is_connect, out.url)) return false;
  out.host = std::move(head.authority);
  out.headers = std::move(head.headers);
  out.content_length = head.content_length;
  // An unknown length (-1) counts as a body to come.
  out.expect_continue = !head.end_stream && head.content_length != 0 &&
                        http::has_token(out.headers.get("Expect"), "100-continue");
  return true;
}

}  // namespace rp::server
