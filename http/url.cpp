/*
 * Splits a request target into its URL parts and decodes percent escapes. parse_request_target
 * takes pieces off the target in turn, scheme, query and then authority, and gives the remainder
 * to set_path as the path. Cutting the query before looking for the authority keeps a "/" or "@"
 * in the query from being taken for part of the host. Only the path is decoded; host and query
 * stay as received.
 */
#include "http/url.h"

namespace rp::http {
namespace {

bool is_alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// True for an empty string, so a caller that needs at least one byte tests for it separately.
// valid_port relies on this to accept "host:" with nothing after the colon.
bool all_of(std::string_view s, bool (*pred)(unsigned char)) {
  for (unsigned char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// RFC 3986 unreserved characters.
bool is_unreserved(unsigned char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// reg-name and IPv4 characters: unreserved, sub-delims and "%" of an escape.
bool is_reg_name_char(unsigned char c) {
  return is_unreserved(c) ||
         std::string_view("!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_ipv6_char(unsigned char c) {
  return hex_value(c) >= 0 || c == ':' || c == '.';
}
bool is_zone_char(unsigned char c) {
  return is_unreserved(c) || c == '%';
}

bool is_scheme_char(unsigned char c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

bool valid_port(std::string_view port) {
  return all_of(port, is_digit);
}

// "[" IPv6 address with an optional "%" zone "]", or a reg-name / IPv4 address; either with
// an optional ":" port. An empty host is allowed; the Host header then names the host.
bool valid_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view address = host.substr(1, close - 1);
    // "[fe80::1%25en0]:80" splits at the first "%" into the address "fe80::1" and the zone
    // "25en0", with ":80" left as the port.
    if (std::size_t percent = address.find('%'); percent != std::string_view::npos) {
      std::string_view zone = address.substr(percent + 1);
      if (zone.empty() || !all_of(zone, is_zone_char)) return false;
      address = address.substr(0, percent);
    }
    if (address.empty() || !all_of(address, is_ipv6_char)) return false;
    std::string_view after = host.substr(close + 1);
    return after.empty() || (after.front() == ':' && valid_port(after.substr(1)));
  }
  // Splitting at the first colon leaves any second one in the port, where it fails the digit
  // check.
  std::size_t colon = host.find(':');
  if (!all_of(host.substr(0, colon), is_reg_name_char)) return false;
  return colon == std::string_view::npos || valid_port(host.substr(colon + 1));
}

// Length of a scheme and its ":" at the start of the target, or 0 when there is none.
std::size_t scheme_length(std::string_view target) {
  if (target.empty() || !is_alpha(target.front())) return 0;
  for (std::size_t i = 1; i < target.size(); ++i) {
    if (target[i] == ':') return i + 1;
    if (!is_scheme_char(target[i])) return 0;
  }
  return 0;
}

void set_lower(std::string& out, std::string_view s) {
  out.assign(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  }
}

bool set_path(std::string_view raw, url& out) {
  out.raw_path.assign(raw);
  return percent_decode(raw, out.path);
}

}  // namespace

bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // An escape needs three bytes counting the "%", so "%4" at the end is refused before anything
    // past the input is read.
    if (in.size() - i < 3) return false;
    int high = hex_value(in[i + 1]), low = hex_value(in[i + 2]);
    if (high < 0 || low < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, the byte '/'. After this, only raw_path can tell it from a
    // literal slash.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

bool parse_request_target(std::string_view target, bool is_connect, url& out) {
  out = url{};
  if (target.empty() || !all_of(target, [](unsigned char c) { return !is_control(c); })) {
    return false;
  }
  if (target == "*") return set_path(target, out);
  // A CONNECT target that begins with "/" falls through and is split like any other path.
  if (is_connect && target.front() != '/') {
    if (!valid_host(target)) return false;
    out.host.assign(target);
    return true;
  }
  std::string_view rest = target;
  if (std::size_t length = scheme_length(rest); length > 0) {
    set_lower(out.scheme, rest.substr(0, length - 1));
    rest.remove_prefix(length);
  }
  // Only the first "?" divides; later ones belong to the query. "/a?" sets force_query, which
  // tells it from "/a".
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    out.raw_query.assign(rest.substr(question + 1));
    out.force_query = out.raw_query.empty();
    rest = rest.substr(0, question);
  }
  // Without a scheme, "//x/y" is a path as a whole; no authority is looked for.
  if (out.scheme.empty()) return !rest.empty() && rest.front() == '/' && set_path(rest, out);
  if (rest.substr(0, 1) != "/") return true;  // opaque: the router answers it
  if (rest.substr(0, 2) == "//") {
    std::size_t slash = rest.find('/', 2);
    // When no slash follows, slash - 2 is still a huge count, which substr cuts down to the end of
    // `rest`.
    std::string_view authority = rest.substr(2, slash - 2);
    // The last "@" is used, so "a@b@h" leaves "h".
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    if (!valid_host(authority)) return false;
    out.host.assign(authority);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return set_path(rest, out);
}

}  // namespace rp::http
