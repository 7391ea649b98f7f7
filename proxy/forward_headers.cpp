/*
 * Adjusts header fields as a message passes through the proxy: drops those meant for one
 * connection only, reads the requested upgrade and records the peer's host. The functions share
 * nothing but the header map, yet their order matters. remove_connection_named() and
 * upgrade_type() read "Connection", which remove_hop_by_hop() can delete, so they have to run
 * before it.
 */
#include "proxy/forward_headers.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "http/ascii.h"

namespace rp::proxy {
namespace {

constexpr std::array<std::string_view, 9> hop_by_hop = {"Connection",
                                                        "Proxy-Connection",
                                                        "Keep-Alive",
                                                        "Proxy-Authenticate",
                                                        "Proxy-Authorization",
                                                        "Te",
                                                        "Trailer",
                                                        "Transfer-Encoding",
                                                        "Upgrade"};

bool is_hop_by_hop(std::string_view name) {
  return std::any_of(hop_by_hop.begin(), hop_by_hop.end(),
                     [name](std::string_view hop) { return http::iequals(name, hop); });
}

std::string_view trim(std::string_view s, std::string_view blanks) {
  std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits host:port; an IPv6 host comes in brackets and leaves without them.
bool split_host_port(std::string_view address, std::string_view& host) {
  // The last colon separates the port: "[::1]:80" yields "::1", while "::1:80" is refused below,
  // since without brackets the host's end is ambiguous.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = address.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;
  }
  return true;
}

}  // namespace

void remove_connection_named(http::header_map& headers) {
  // Names are copied and removed only after the loop, so the lines being read do not change under
  // it, even when "Connection" names itself.
  std::vector<std::string> named;
  for (const std::string& line : headers.values("Connection")) {
    std::string_view rest = line;
    while (true) {
      // Without a comma the whole rest is the last element. "close, X-A,," yields "close" and
      // "X-A"; the two empty elements after them are skipped.
      std::size_t comma = rest.find(',');
      std::string_view element = trim(rest.substr(0, comma), " \t\r\n");
      if (!element.empty()) named.emplace_back(element);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  headers.remove_all(named);
}

// One pass over the fields rather than a search per hop-by-hop name.
void remove_hop_by_hop(http::header_map& headers, bool keep_te_trailers) {
  headers.remove_if([keep_te_trailers](const http::header_map::field& field) {
    if (!is_hop_by_hop(field.name)) return false;
    if (!keep_te_trailers) return true;
    // Only the first line decides, and the value must match exactly: "Te: trailers" stays, "Te:
    // trailers, deflate" goes.
    std::string_view first = field.values.empty() ? std::string_view() : field.values.front();
    if (first.empty()) return false;
    return !(http::iequals(field.name, "Te") && first == "trailers");
  });
}

std::string upgrade_type(const http::header_map& headers) {
  for (const std::string& line : headers.values("Connection")) {
    if (http::has_token(line, "Upgrade")) return lower(headers.get("Upgrade"));
  }
  return {};
}

void add_forwarded_for(http::header_map& headers, std::string_view remote_addr) {
  std::string_view host;
  if (!split_host_port(remote_addr, host)) return;
  std::string value;
  // Earlier lines "a" and "b" with the peer "[::1]:80" become the single value "a, b, ::1".
  for (const std::string& prior : headers.values("X-Forwarded-For")) {
    value += prior;
    value += ", ";
  }
  value += host;
  headers.set("X-Forwarded-For", value);
}

}  // namespace rp::proxy
