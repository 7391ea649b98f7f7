#include "proxy/request_writer.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/ascii.h"
#include "http/url.h"

namespace rp::proxy {
namespace {

constexpr char upper_hex[] = "0123456789ABCDEF";

constexpr bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Letters, digits and the bytes listed; every byte of every forwarded path is looked up here.
constexpr std::array<bool, 256> byte_set(std::string_view listed) {
  std::array<bool, 256> set{};
  for (int c = 0; c < 256; ++c)
    set[c] = is_alnum(static_cast<unsigned char>(c));
  for (unsigned char c : listed)
    set[c] = true;
  return set;
}

// Bytes that may stand in the encoded path the client sent for it to be passed on as is.
constexpr std::array<bool, 256> fits_raw_path = byte_set("%/-_.~!$&'()*+,;=:@[]");
// Bytes that stay themselves when a decoded path is encoded afresh.
constexpr std::array<bool, 256> stays_in_path = byte_set("/-_.~$&+,:;=@");

void append_escape(std::string& out, unsigned char c) {
  out += '%';
  out += upper_hex[c >> 4];
  out += upper_hex[c & 0xf];
}

// The client's own encoding is kept when it is clean and still names the decoded path; a url
// whose encoded form is missing or stale is encoded afresh.
bool raw_path_usable(const http::url& u) {
  if (u.raw_path.empty()) return false;
  for (unsigned char c : u.raw_path) {
    if (!fits_raw_path[c]) return false;
  }
  std::string decoded;
  return http::percent_decode(u.raw_path, decoded) && decoded == u.path;
}

void append_path(std::string& out, const http::url& u) {
  if (raw_path_usable(u)) {
    out += u.raw_path;
    return;
  }
  // An origin-form target cannot be empty (RFC 9112 section 3.2.1).
  if (u.path.empty()) {
    out += '/';
    return;
  }
  const std::string_view path = u.path;
  std::size_t kept_from = 0;
  for (std::size_t at = 0; at < path.size(); ++at) {
    const auto c = static_cast<unsigned char>(path[at]);
    if (stays_in_path[c]) continue;
    out.append(path.substr(kept_from, at - kept_from));
    append_escape(out, c);
    kept_from = at + 1;
  }
  out.append(path.substr(kept_from));
}

// The query goes out as received; only a byte that would split the request line (a blank or
// a control byte) is escaped.
void append_query(std::string& out, const http::url& u) {
  if (u.raw_query.empty() && !u.force_query) return;
  out += '?';
  for (unsigned char c : u.raw_query) {
    if (c <= 0x20 || c == 0x7f) {
      append_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

void append_request_line(std::string& out, const outgoing& req) {
  out += req.method;
  out += ' ';
  if (req.via_proxy) {
    out += "http://";
    out += req.upstream;
  }
  append_path(out, req.url);
  append_query(out, req.url);
  out += " HTTP/1.1\r\n";
}

bool is_line_break(char c) {
  return c == '\r' || c == '\n';
}
bool is_space(char c) {
  return c == ' ' || c == '\t' || is_line_break(c);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  while (!value.empty() && is_space(value.front()))
    value.remove_prefix(1);
  while (!value.empty() && is_space(value.back()))
    value.remove_suffix(1);
  out += name;
  out += ": ";
  const std::size_t start = out.size();
  out += value;
  http::blank_line_breaks(out, start);
  out += "\r\n";
}

void append_framing(std::string& out, const outgoing& req) {
  switch (req.body) {
    case body_kind::known_length:
      append_field(out, "Content-Length", std::to_string(req.content_length));
      break;
    case body_kind::chunked:
      append_field(out, "Transfer-Encoding", "chunked");
      break;
    case body_kind::none:
      // These methods give content a meaning, so an empty one is announced (RFC 9110 section
      // 8.6); some servers refuse them without a length.
      if (req.method == "POST" || req.method == "PUT") append_field(out, "Content-Length", "0");
      break;
  }
}

bool written_apart(std::string_view name) {
  return name == "Host" || name == "User-Agent" || name == "Content-Length" ||
         name == "Transfer-Encoding" || name == "Trailer";
}

void append_other_fields(std::string& out, const http::header_map& headers) {
  headers.for_each_sorted([&out](const http::header_map::field& f) {
    // A name that is not a token could smuggle a line break or a colon; such a name cannot
    // come from a parsed request, only from code, and is left out.
    if (written_apart(f.name) || !http::is_token(f.name)) return;
    for (const std::string& value : f.values)
      append_field(out, f.name, value);
  });
}

}  // namespace

std::string write_request_head(const outgoing& req) {
  std::string out;
  out.reserve(256);
  append_request_line(out, req);
  append_field(out, "Host", req.host.empty() ? req.upstream : req.host);
  if (!req.headers.has("User-Agent")) {
    append_field(out, "User-Agent", default_user_agent);
  } else if (std::string_view agent = req.headers.get("User-Agent"); !agent.empty()) {
    append_field(out, "User-Agent", agent);
  }
  append_framing(out, req);
  append_other_fields(out, req.headers);
  if (req.transparent_gzip) append_field(out, "Accept-Encoding", "gzip");
  if (req.via_proxy && !req.proxy_authorization.empty()) {
    append_field(out, "Proxy-Authorization", req.proxy_authorization);
  }
  out += "\r\n";
  return out;
}

bool wants_transparent_gzip(std::string_view method, const http::header_map& headers) {
  return headers.get("Accept-Encoding").empty() && headers.get("Range").empty() && method != "HEAD";
}

std::string base64_encode(std::string_view data) {
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(data[i]) << 16 |
                          static_cast<unsigned char>(data[i + 1]) << 8 |
                          static_cast<unsigned char>(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6)
      out += alphabet[(group >> shift) & 0x3f];
  }
  std::size_t left = data.size() - i;
  if (left == 0) return out;
  std::uint32_t group = static_cast<unsigned char>(data[i]) << 16;
  if (left == 2) group |= static_cast<unsigned char>(data[i + 1]) << 8;
  out += alphabet[(group >> 18) & 0x3f];
  out += alphabet[(group >> 12) & 0x3f];
  out += left == 2 ? alphabet[(group >> 6) & 0x3f] : '=';
  out += '=';
  return out;
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  std::string credentials;
  credentials.reserve(user.size() + 1 + password.size());
  credentials.append(user).append(":").append(password);
  return "Basic " + base64_encode(credentials);
}

}  // namespace rp::proxy
