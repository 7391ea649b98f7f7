/*
 * Gathers the fields of one header block, charging each against a size budget, and then gives them
 * up as a request head or as trailers. Host and cookie lines are set aside while fields arrive,
 * because what becomes of them is known only at the end. Both take calls move the contents out, so
 * they come after the last add.
 */
#include "server/http2_request_head.h"

#include <charconv>
#include <utility>

namespace rp::server {
namespace {

// RFC 9113 section 6.5.2: each field costs its name and value plus 32 bytes of overhead.
constexpr std::size_t field_overhead = 32;

// Gives -1 for an empty text, for trailing characters as in "12a", and for a number too large for
// 64 bits.
std::int64_t parse_length(std::string_view digits) {
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size() ? n : -1;
}

// RFC 9113 section 8.2.3: split Cookie fields are joined with "; " for an HTTP/1.1 context.
void join_cookies(std::vector<std::string>& cookies, http::header_map& into) {
  if (cookies.empty()) return;
  std::string line = std::move(cookies.front());
  for (std::size_t i = 1; i < cookies.size(); ++i) {
    line += "; ";
    line += cookies[i];
  }
  // Lines "a=1" and "b=2" become the one line "a=1; b=2".
  into.add("Cookie", line);
  cookies.clear();
}

}  // namespace

void http2_field_collector::add(std::string_view name, std::string_view value) {
  std::size_t cost = name.size() + value.size() + field_overhead;
  if (over_limit_ || cost > budget_) {
    over_limit_ = true;
    return;
  }
  budget_ -= cost;
  if (name == ":method") {
    head_.method = value;
  } else if (name == ":scheme") {
    head_.scheme = value;
  } else if (name == ":authority") {
    head_.authority = value;
    has_authority_ = true;
  } else if (name == ":path") {
    head_.path = value;
  } else {
    add_regular(name, value);
  }
}

void http2_field_collector::add_regular(std::string_view name, std::string_view value) {
  if (name == "host") {
    host_ = value;
  } else if (name == "cookie") {
    cookies_.emplace_back(value);
  } else {
    head_.headers.add(name, value);
  }
}

http2_request_head http2_field_collector::take_head(bool end_stream) {
  // An ":authority" that was sent wins over "host", even when it is empty.
  if (!has_authority_) head_.authority = std::move(host_);
  join_cookies(cookies_, head_.headers);
  head_.end_stream = end_stream;
  // A stream that ends with its head has no body, whatever length it declares.
  if (end_stream) {
    head_.content_length = 0;
  } else if (head_.headers.has("Content-Length")) {
    head_.content_length = parse_length(head_.headers.get("Content-Length"));
  }
  return std::move(head_);
}

http::header_map http2_field_collector::take_trailers() {
  join_cookies(cookies_, head_.headers);
  return std::move(head_.headers);
}

}  // namespace rp::server
