/*
 * Decides whether a request to an upstream goes direct, goes through a proxy or is refused, from
 * values held in environment variables. read_proxy_settings turns the variables into a proxy
 * address and an exclusion list; decide takes these with one upstream address, brings the host
 * into a comparable form and tests it against the list. Proxy URLs, upstream addresses and
 * exclusion entries with a port share one host-and-port parser, so brackets and empty ports read
 * alike in them. Malformed text comes back as an empty optional or a skipped entry, and an
 * unreadable proxy value therefore counts as no proxy.
 */
#include "proxy/proxy_settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/text.h"
#include "http/url.h"

namespace rp::proxy {
namespace {

constexpr std::string_view cgi_refusal =
    "refusing to use HTTP_PROXY value in CGI environment; a CGI request may set HTTP_PROXY "
    "from its own \"Proxy\" header";

// Fixed ASCII ranges, so the process's locale cannot change what parses and bytes from 0x80 up do
// not count as letters.
bool is_alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Bytes of multi-byte UTF-8 sequences are 0x80 or above and pass through unchanged.
std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  std::size_t first = text.find_first_not_of(blanks);
  // For blank or empty text `first` is npos, and the substr below would throw.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Decimal up to 65535; empty is not a port.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits keep the value below 100000, so from_chars cannot overflow and its result needs no
  // check. Leading zeros count: "00080" is 80, "000080" is refused.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), is_digit)) {
    return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_ipv6(std::string_view text) {
  unsigned char bytes[16];
  // The copy supplies the terminating NUL that inet_pton needs and a view may lack.
  return inet_pton(AF_INET6, std::string(text).c_str(), bytes) == 1;
}

// ---- Proxy URL --------------------------------------------------------------------------

struct url_parts {
  std::string scheme;
  std::optional<proxy_credentials> credentials;
  // Without IPv6 brackets; empty when the text has none, which the callers check for.
  std::string host;
  // Unset for a missing or empty port alike; what that means is left to the caller.
  std::optional<std::uint16_t> port;
};

bool valid_scheme(std::string_view scheme) {
  return !scheme.empty() && is_alpha(scheme.front()) &&
         std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
           return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
         });
}

// reg-name characters of RFC 3986 (no escapes), plus bytes of UTF-8 names.
bool valid_reg_name(std::string_view host) {
  // An empty host passes. A colon does not, which is how parse_host_port refuses an IPv6 literal
  // without brackets.
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return is_alpha(c) || is_digit(c) || c >= 0x80 ||
           std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::optional<proxy_credentials> parse_userinfo(std::string_view userinfo) {
  proxy_credentials out;
  std::size_t colon = userinfo.find(':');
  // Splits at the first colon and before decoding, so "a%3Ab:c" gives user "a:b" and password "c".
  // Without a colon the substr takes the whole text.
  if (!http::percent_decode(userinfo.substr(0, colon), out.user)) return std::nullopt;
  if (colon != std::string_view::npos &&
      !http::percent_decode(userinfo.substr(colon + 1), out.password)) {
    return std::nullopt;
  }
  return out;
}

// host[:port] of an authority into `out`; false when malformed.
bool parse_host_port(std::string_view text, url_parts& out) {
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || !is_ipv6(text.substr(1, close - 1))) return false;
    out.host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    // Only a port may follow the bracket: "[::1]x" is malformed.
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    // Splitting at the last colon leaves any earlier one in the host, where valid_reg_name refuses
    // it: "a:1:2" fails.
    std::size_t colon = text.rfind(':');
    out.host = text.substr(0, colon);
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
    if (!valid_reg_name(out.host)) return false;
  }
  // "host" and "host:" both succeed here with the port unset.
  if (port.empty()) return true;
  out.port = parse_port(port);
  return out.port.has_value();
}

// scheme ":" ["//" authority] rest. Only the authority's syntax matters to a proxy.
std::optional<url_parts> parse_url(std::string_view text) {
  // The proxy value is not trimmed beforehand, so a space at either end makes it unreadable too.
  if (std::any_of(text.begin(), text.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f || c == ' '; })) {
    return std::nullopt;
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) {
    return std::nullopt;
  }
  url_parts out;
  out.scheme = to_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return out;
  // In "//h:1/x" the slash is at 5, and 5 - 2 = 3 characters give "h:1". When nothing is found,
  // npos - 2 still exceeds the text's length and the authority runs to the end.
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  // The last '@' ends the user information: "u:p@q@h" has password "p@q" and host "h".
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.credentials = parse_userinfo(authority.substr(0, at));
    if (!out.credentials) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  if (!parse_host_port(authority, out)) return std::nullopt;
  return out;
}

// Compares exactly; parse_url has already lower-cased the scheme.
std::optional<proxy_scheme> known_scheme(std::string_view scheme) {
  if (scheme == "http") return proxy_scheme::http;
  if (scheme == "https") return proxy_scheme::https;
  if (scheme == "socks5") return proxy_scheme::socks5;
  return std::nullopt;
}

std::uint16_t default_port(proxy_scheme scheme) {
  switch (scheme) {
    case proxy_scheme::https:
      return 443;
    case proxy_scheme::socks5:
      return 1080;
    case proxy_scheme::http:
      break;
  }
  return 80;
}

// ---- IDNA ASCII form --------------------------------------------------------------------

// Decodes UTF-8, rejecting overlong forms, surrogates and truncated sequences.
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char lead = text[i];
    // Lead 0x41 needs no further byte, 0xd0 one, 0xe4 two, 0xf0 three; a continuation byte in the
    // lead's place gives -1.
    int extra = lead < 0x80 ? 0 : lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : -1;
    // Testing for -1 first keeps it out of the unsigned cast. The last test requires extra + 1
    // bytes to remain, which keeps text[i + k] in bounds.
    if (extra < 0 || lead > 0xf4 || text.size() - i <= static_cast<std::size_t>(extra)) {
      return std::nullopt;
    }
    // The mask keeps the lead's payload bits. For 0xd0 0x96 it is 0x1f: 0x10 remains, and (0x10 <<
    // 6) | 0x16 = 0x416.
    char32_t c = extra == 0 ? lead : lead & (0x3f >> extra);
    for (int k = 1; k <= extra; ++k) {
      unsigned char next = text[i + k];
      if ((next & 0xc0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3f);
    }
    // The smallest code point that needs each number of extra bytes. 0xc0 0xaf decodes to 0x2f,
    // below 0x80, and is refused.
    constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (c < least[extra] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

// The lower-case form of a code point whose IDNA mapping is plain lower-casing, or nothing
// for one whose mapping needs Unicode tables this code does not carry.
std::optional<char32_t> simple_lower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
  // 0xd7 and 0xf7 are the multiplication and division signs. Sharp s, 0xdf, lies between the two
  // ranges and gets no mapping.
  if (c >= 0xc0 && c <= 0xde && c != 0xd7) return c + 0x20;  // Latin-1 capitals
  if (c >= 0xe0 && c <= 0xff && c != 0xf7) return c;         // Latin-1 small letters
  if (c >= 0x410 && c <= 0x42f) return c + 0x20;             // Cyrillic capitals
  // Its small letter is 0x50 away, not 0x20 as in the main block.
  if (c == 0x401) return char32_t{0x451};                    // Cyrillic capital Io
  if ((c >= 0x430 && c <= 0x44f) || c == 0x451) return c;    // Cyrillic small letters
  // Kana, ideographs and Hangul have no case and map to themselves.
  if ((c >= 0x3041 && c <= 0x3096) || (c >= 0x30a1 && c <= 0x30fa) || c == 0x30fc) return c;
  if ((c >= 0x4e00 && c <= 0x9fff) || (c >= 0xac00 && c <= 0xd7a3)) return c;
  return std::nullopt;
}

// 0 to 25 are the letters, 26 to 35 the digits: 27 is '1'.
char punycode_digit(std::uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// RFC 3492 section 6.1.
std::uint32_t punycode_adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / 700 : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  // Each division by 35 stands for one more digit in the coming number, so the bias grows by 36.
  while (delta > ((36 - 1) * 26) / 2) {
    delta /= 36 - 1;
    k += 36;
  }
  // The product is taken first; dividing delta by delta + 38 first would give 0 every time.
  return k + (36 - 1 + 1) * delta / (delta + 38);
}

void punycode_encode_delta(std::uint32_t q, std::uint32_t bias, std::string& out) {
  for (std::uint32_t k = 36;; k += 36) {
    // A digit below the threshold t ends the number, so numbers need no separator. For q = 745 and
    // bias 72, t = 1 gives 1 + 744 % 35 = 10, 'k', leaving 21; t = 1 again gives 21, 'v', leaving
    // 0; 0 is below t = 26 and ends it as 'a'.
    std::uint32_t t = k <= bias ? 1 : k >= bias + 26 ? 26 : k - bias;
    if (q < t) break;
    out.push_back(punycode_digit(t + (q - t) % (36 - t)));
    q = (q - t) / (36 - t);
  }
  out.push_back(punycode_digit(q));
}

// RFC 3492 section 6.3. Labels are short and their code points below U+10000, so the
// section's overflow guards cannot trigger in 32 bits.
std::string punycode(const std::u32string& label) {
  std::string out;
  for (char32_t c : label) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  std::uint32_t basic = static_cast<std::uint32_t>(out.size()), handled = basic;
  // A label without ASCII characters gets no hyphen, since there is no literal part to set off.
  if (basic > 0) out.push_back('-');
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  while (handled < label.size()) {
    // Finds the smallest code point not yet written. One exists while `handled` is below the
    // label's size, so m always gets a real value.
    std::uint32_t m = 0xffffffff;
    for (char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    // Delta counts insertion slots passed, and each code point value has handled + 1 of them. For
    // "b", U+00FC, "cher", five are handled: (0xfc - 0x80) * 6 = 744.
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      // Smaller characters ahead of the insertion are slots passed too: the "b" above makes 745,
      // written "kva", so the label becomes "bcher-kva".
      if (c < n) ++delta;
      if (c != n) continue;
      punycode_encode_delta(delta, bias, out);
      bias = punycode_adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    // Steps past the last slot, so delta goes on from the first slot of code point n + 1.
    ++delta;
    ++n;
  }
  return out;
}

// One label in ASCII form, or nothing when it holds a letter without a simple mapping.
std::optional<std::string> label_to_ascii(std::string_view label) {
  auto points = decode_utf8(label);
  if (!points) return std::nullopt;
  bool ascii = true;
  for (char32_t& c : *points) {
    auto lower = simple_lower(c);
    if (!lower) return std::nullopt;
    c = *lower;
    ascii = ascii && c < 0x80;
  }
  // An ASCII label keeps its capitals; decide lower-cases the host before matching exclusions.
  if (ascii) return std::string(label);
  return "xn--" + punycode(*points);
}

// The IDNA ASCII form of a non-ASCII name when every label maps simply; else the name as is.
std::string host_to_ascii(std::string_view host) {
  if (std::all_of(host.begin(), host.end(), [](unsigned char c) { return c < 0x80; })) {
    return std::string(host);
  }
  std::string out;
  for (std::size_t start = 0;;) {
    std::size_t dot = host.find('.', start);
    // With no further dot, npos - start still covers the rest of the name.
    auto label = label_to_ascii(host.substr(start, dot - start));
    // One unmappable label gives up the conversion of the whole name, so none comes back half
    // converted.
    if (!label) return std::string(host);
    out += *label;
    if (dot == std::string_view::npos) return out;
    out.push_back('.');
    start = dot + 1;
  }
}

const char* first_set(const environment_lookup& lookup, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = lookup(name);
    // A variable set to empty text does not hide the second name.
    if (value != nullptr && *value != '\0') return value;
  }
  // Empty text rather than null, because callers build strings and views from the result.
  return "";
}

}  // namespace

std::string proxy_address::authority() const {
  std::string port_text = std::to_string(port);
  // parse_host_port lets a colon into a host only for an IPv6 literal.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port_text;
  return host + ":" + port_text;
}

std::optional<proxy_address> parse_proxy_address(std::string_view value) {
  auto url = parse_url(value);
  // Only a value written without a scheme is read again: putting "http://" before a value
  // that has "scheme://" would make its scheme the proxy's host name.
  if ((!url || !known_scheme(url->scheme)) && value.find("://") == std::string_view::npos) {
    url = parse_url("http://" + std::string(value));
  }
  if (url && !known_scheme(url->scheme)) url.reset();
  // "http:3128" ends here: its scheme is known, so it is not read again, yet it has no host.
  if (!url || url->host.empty()) return std::nullopt;
  proxy_address out;
  out.scheme = *known_scheme(url->scheme);
  out.host = std::move(url->host);
  out.port = url->port.value_or(default_port(out.scheme));
  out.credentials = std::move(url->credentials);
  return out;
}

std::optional<host_port> parse_upstream_address(std::string_view address) {
  // Must precede parse_host_port, which refuses a bare IPv6 literal. "::1:8080" is thus wholly an
  // address, with port 80.
  if (is_ipv6(address)) return host_port{std::string(address), 80};
  url_parts parts;
  if (!parse_host_port(address, parts) || parts.host.empty()) return std::nullopt;
  return host_port{std::move(parts.host), parts.port.value_or(80)};
}

// ---- Exclusions -------------------------------------------------------------------------

exclusion_list::exclusion_list(std::string_view value) {
  while (!everything_ && !value.empty()) {
    std::size_t comma = value.find(',');
    // Lower-cased here because names are later compared byte by byte. The temporary string lasts
    // until add returns, and add copies what it keeps.
    add(to_lower(trim(value.substr(0, comma))));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
}

void exclusion_list::add(std::string_view entry) {
  if (entry.empty()) return;
  if (entry == "*") {
    everything_ = true;
    return;
  }
  if (entry.find('/') != std::string_view::npos) {
    add_prefix(entry);
    return;
  }
  // Tried before the port split, which would refuse an IPv6 literal without brackets.
  if (auto address = ip_address::parse(entry)) {
    addresses_.push_back({*address, std::nullopt});
    return;
  }
  url_parts parts;
  if (!parse_host_port(entry, parts)) return;
  if (auto address = ip_address::parse(parts.host)) {
    addresses_.push_back({*address, parts.port});
    return;
  }
  std::string_view name = parts.host;
  // Removes only the '*', so "*.example.com" goes on as ".example.com".
  if (name.substr(0, 2) == "*.") name.remove_prefix(1);
  bool subdomains_only = !name.empty() && name.front() == '.';
  if (subdomains_only) name.remove_prefix(1);
  // Reached by "*." and ":80"; an empty name would otherwise match hosts that end in a dot.
  if (name.empty()) return;
  names_.push_back({std::string(name), subdomains_only, parts.port});
}

bool exclusion_list::add_prefix(std::string_view entry) {
  std::size_t slash = entry.find('/');
  auto network = ip_address::parse(entry.substr(0, slash));
  // Only reads the number here; the range check below depends on the address family.
  auto bits = parse_port(entry.substr(slash + 1));
  if (!network || !bits) return false;
  bool written_as_v6 = entry.find(':') != std::string_view::npos;
  int limit = network->v4 ? 32 : 128;
  int length = *bits;
  // A mapped IPv4 network written as IPv6 counts its bits over the 128-bit form.
  if (network->v4 && written_as_v6) length -= 96;
  if (length < 0 || length > limit) return false;
  prefixes_.push_back({*network, length});
  return true;
}

std::optional<ip_address> ip_address::parse(std::string_view text) {
  std::string z(text);
  ip_address out;
  if (inet_pton(AF_INET, z.c_str(), out.bytes.data()) == 1) {
    out.v4 = true;
    return out;
  }
  if (inet_pton(AF_INET6, z.c_str(), out.bytes.data()) != 1) return std::nullopt;
  constexpr std::array<std::uint8_t, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped.begin(), mapped.end(), out.bytes.begin())) {
    std::copy(out.bytes.begin() + 12, out.bytes.end(), out.bytes.begin());
    // Equality compares all 16 bytes, so the unused twelve must be zero, as they are after parsing
    // dotted text.
    std::fill(out.bytes.begin() + 4, out.bytes.end(), 0);
    out.v4 = true;
  }
  return out;
}

bool ip_address::is_loopback() const {
  if (v4) return bytes[0] == 127;
  constexpr std::array<std::uint8_t, 16> loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == loopback;
}

bool exclusion_list::contains(const prefix_entry& prefix, const ip_address& address) {
  if (prefix.network.v4 != address.v4) return false;
  int whole = prefix.bits / 8, rest = prefix.bits % 8;
  if (!std::equal(address.bytes.begin(), address.bytes.begin() + whole,
                  prefix.network.bytes.begin())) {
    return false;
  }
  // Also keeps the index below in range: a /128 has whole = 16, one past the last byte.
  if (rest == 0) return true;
  // For a /20, whole is 2, rest is 4 and the mask 0xf0. Masking both sides lets the network be
  // written with host bits set.
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address.bytes[whole] & mask) == (prefix.network.bytes[whole] & mask);
}

bool exclusion_list::matches(std::string_view host, std::uint16_t port) const {
  if (everything_) return true;
  if (auto address = ip_address::parse(host)) {
    for (const auto& prefix : prefixes_) {
      if (contains(prefix, *address)) return true;
    }
    for (const auto& entry : addresses_) {
      if (entry.address == *address && (!entry.port || *entry.port == port)) return true;
    }
  }
  // An address that no entry above matched is still compared as text: ".3.4" matches 1.2.3.4.
  return matches_name(host, port);
}

bool exclusion_list::matches_name(std::string_view host, std::uint16_t port) const {
  for (const auto& entry : names_) {
    if (entry.port && *entry.port != port) continue;
    if (!entry.subdomains_only && host == entry.name) return true;
    // The size test keeps the index from wrapping. For "example.com", "a.example.com" has '.' at
    // 13 - 11 - 1 = 1 and matches; "badexample.com" has 'd' at 2 and does not.
    if (host.size() > entry.name.size() && host.ends_with(entry.name) &&
        host[host.size() - entry.name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// ---- Settings and selection -------------------------------------------------------------

proxy_settings read_proxy_settings(const environment_lookup& lookup) {
  proxy_settings out;
  out.http_proxy = parse_proxy_address(first_set(lookup, "HTTP_PROXY", "http_proxy"));
  out.https_proxy = first_set(lookup, "HTTPS_PROXY", "https_proxy");
  out.no_proxy = exclusion_list(first_set(lookup, "NO_PROXY", "no_proxy"));
  const char* method = lookup("REQUEST_METHOD");
  out.cgi = method != nullptr && *method != '\0';
  return out;
}

proxy_settings read_proxy_settings() {
  // The pointers belong to the environment; the values kept are copied into the settings before
  // this returns.
  return read_proxy_settings([](const char* name) -> const char* { return std::getenv(name); });
}

proxy_decision decide(const proxy_settings& settings, std::string_view upstream_address) {
  // Comes first, so without a proxy neither CGI mode nor a malformed address leads to a refusal.
  if (!settings.http_proxy) return {route::direct, {}};
  // Precedes the loopback and exclusion tests: with a proxy set in CGI mode, even "localhost" is
  // refused.
  if (settings.cgi) return {route::refused, std::string(cgi_refusal)};
  auto upstream = parse_upstream_address(upstream_address);
  if (!upstream) {
    return {route::refused, "invalid upstream address " + base::quote(upstream_address)};
  }
  std::string host = host_to_ascii(upstream->host);
  if (host == "localhost") return {route::direct, {}};
  // Loopback upstreams bypass the proxy whatever the exclusions say.
  if (auto address = ip_address::parse(host); address && address->is_loopback()) {
    return {route::direct, {}};
  }
  // Brings the host into the form exclusion_list::matches expects.
  host = to_lower(trim(host));
  if (settings.no_proxy.matches(host, upstream->port)) return {route::direct, {}};
  return {route::via_proxy, {}};
}

}  // namespace rp::proxy
