#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rp::proxy {

enum class proxy_scheme { http, https, socks5 };

struct proxy_credentials {
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded; empty when none was given
};

// The proxy named by the HTTP proxy variable.
struct proxy_address {
  proxy_scheme scheme = proxy_scheme::http;
  std::string host;  // as written; an IPv6 literal without its brackets
  std::uint16_t port = 0;
  // Present when the URL holds user information ("user@", "user:password@").
  std::optional<proxy_credentials> credentials;

  // "host:port", an IPv6 host in brackets: for pool keys and failure texts.
  std::string authority() const;
};

// Reads a proxy variable's value as scheme://[user[:password]@]host[:port]. A value without
// "://" that does not read as such a URL with scheme http, https or socks5 ("proxy:3128",
// "10.0.0.1:3128") is read again with "http://" in front. Nothing when no reading gives a URL
// with a known scheme and a host. The port defaults to 80, 443 or 1080 by scheme.
std::optional<proxy_address> parse_proxy_address(std::string_view value);

// An upstream address split into host (without IPv6 brackets) and port.
struct host_port {
  std::string host;
  std::uint16_t port = 80;
};

// Accepts "host:port", "[v6]:port", "host", "[v6]" and a bare IPv6 literal; a missing or
// empty port is 80. Nothing for an empty host or a port that is not a number up to 65535.
std::optional<host_port> parse_upstream_address(std::string_view address);

// An IP address. An IPv4-mapped IPv6 address is held as IPv4, so both spellings compare equal.
struct ip_address {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address in the first four

  // Dotted IPv4 or IPv6 text without brackets or zone.
  static std::optional<ip_address> parse(std::string_view text);
  bool is_loopback() const;  // 127.0.0.0/8 or ::1
  bool operator==(const ip_address&) const = default;
};

// The parsed exclusions variable: which upstreams bypass the proxy.
class exclusion_list {
 public:
  exclusion_list() = default;
  // Comma-separated entries: "*", an IP prefix in CIDR notation, an IP address, or a name
  // ("name", ".name" or "*.name"), the last two optionally with ":port" ("[v6]:port").
  // Entries that are none of these, or whose host part is empty, are skipped.
  explicit exclusion_list(std::string_view value);

  // `host` is lower-case and trimmed, IDNA ASCII form for names, no brackets for IPv6.
  bool matches(std::string_view host, std::uint16_t port) const;

 private:
  struct prefix_entry {
    ip_address network;
    int bits = 0;
  };
  struct ip_entry {
    ip_address address;
    std::optional<std::uint16_t> port;
  };
  struct name_entry {
    std::string name;              // without a leading "."
    bool subdomains_only = false;  // the entry began with "." or "*."
    std::optional<std::uint16_t> port;
  };

  static bool contains(const prefix_entry& prefix, const ip_address& address);
  void add(std::string_view entry);
  bool add_prefix(std::string_view entry);
  bool matches_name(std::string_view host, std::uint16_t port) const;

  bool everything_ = false;
  std::vector<prefix_entry> prefixes_;
  std::vector<ip_entry> addresses_;
  std::vector<name_entry> names_;
};

// The outgoing-proxy variables, read once per process.
struct proxy_settings {
  std::optional<proxy_address> http_proxy;
  std::string https_proxy;  // read but unused: outgoing requests are always plain http
  exclusion_list no_proxy;
  bool cgi = false;  // a CGI request may have set HTTP_PROXY from its "Proxy" header
};

// Returns a variable's value, or null when it is not set.
using environment_lookup = std::function<const char*(const char* name)>;

// Of each pair (HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy) the first
// variable set to a non-empty value counts; CGI mode is REQUEST_METHOD being non-empty.
proxy_settings read_proxy_settings(const environment_lookup& lookup);

// The same, from the process's environment.
proxy_settings read_proxy_settings();

enum class route { direct, via_proxy, refused };

struct proxy_decision {
  route how = route::direct;
  std::string error;  // when refused: the failure's text
};

// Chooses how to reach `upstream_address` ("host:port", "[v6]:port" or "host"): direct
// without a proxy; refused in CGI mode; direct for "localhost" and loopback addresses and
// for upstreams the exclusions match; through the HTTP proxy otherwise. A non-ASCII host name
// is compared in its IDNA ASCII form when it is made of letters this code can map (Latin-1,
// basic Cyrillic, kana, CJK ideographs, Hangul syllables); any other is compared as written.
proxy_decision decide(const proxy_settings& settings, std::string_view upstream_address);

}  // namespace rp::proxy
