#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/header_map.h"
#include "http/request.h"

namespace rp::proxy {

// The product token sent as "User-Agent" when the outgoing request has none.
inline constexpr std::string_view default_user_agent = "reverse_proxy/1.0";

enum class body_kind {
  none,          // no body
  known_length,  // `content_length` bytes follow the head
  chunked,       // length not known in advance: sent in chunked coding
};

// A request to an upstream, as far as its head goes. A view: the url, the headers and the
// texts belong to the caller and must outlive the call to write_request_head.
struct outgoing {
  std::string_view method = {};
  const http::url& url;
  // The upstream address, host:port.
  std::string_view upstream = {};
  // The request goes through an HTTP or HTTPS proxy: the target takes the absolute form.
  bool via_proxy = false;
  // The outgoing Host; empty means the upstream address.
  std::string_view host = {};
  // The request's header lines. Of User-Agent only the first line is written; Host,
  // Content-Length, Transfer-Encoding and Trailer in it are ignored, since the Host and
  // framing lines come from the other members.
  const http::header_map& headers;
  body_kind body = body_kind::none;
  std::int64_t content_length = 0;  // for body_kind::known_length
  // Ask for gzip on the client's behalf (see wants_transparent_gzip).
  bool transparent_gzip = false;
  // The whole "Proxy-Authorization" value (see basic_authorization), or empty for none. It is
  // written only through a proxy, so the credentials never reach an upstream directly.
  std::string_view proxy_authorization = {};
};

// The HTTP/1.1 head for `req`, its final empty line included, in this order: request line,
// Host, User-Agent, the framing line, the other header lines sorted by name, Accept-Encoding
// when transparent gzip is asked, Proxy-Authorization when given. Line breaks inside a value
// go out as blanks, and blanks and tabs around it are trimmed, so no value can add a line.
std::string write_request_head(const outgoing& req);

// Whether the client may ask the upstream for gzip and decode the answer itself: the request
// has no Accept-Encoding of its own to honour, no Range (byte offsets would refer to the
// compressed form) and is not HEAD.
bool wants_transparent_gzip(std::string_view method, const http::header_map& headers);

// Base64 with padding (RFC 4648 section 4).
std::string base64_encode(std::string_view data);

// "Basic " and the Base64 of user ":" password (RFC 7617), for Proxy-Authorization.
std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace rp::proxy
