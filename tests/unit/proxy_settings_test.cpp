#include "proxy/proxy_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace rp::proxy {
namespace {

using environment = std::map<std::string, std::string>;

proxy_settings settings_from(const environment& env) {
  return read_proxy_settings([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(ProxySettings, FirstNonEmptyVariableOfEachPairCounts) {
  proxy_settings upper = settings_from({{"HTTP_PROXY", "upper:1"},
                                        {"http_proxy", "lower:2"},
                                        {"HTTPS_PROXY", "secure:3"},
                                        {"NO_PROXY", "excluded.example"},
                                        {"no_proxy", "other.example"}});
  ASSERT_TRUE(upper.http_proxy);
  EXPECT_EQ(upper.http_proxy->host, "upper");
  EXPECT_EQ(upper.https_proxy, "secure:3");
  EXPECT_TRUE(upper.no_proxy.matches("excluded.example", 80));
  EXPECT_FALSE(upper.no_proxy.matches("other.example", 80));
  EXPECT_FALSE(upper.cgi);

  proxy_settings lower = settings_from({{"HTTP_PROXY", ""},
                                        {"http_proxy", "lower:2"},
                                        {"https_proxy", "secure:4"},
                                        {"NO_PROXY", ""},
                                        {"no_proxy", "other.example"},
                                        {"REQUEST_METHOD", "GET"}});
  ASSERT_TRUE(lower.http_proxy);
  EXPECT_EQ(lower.http_proxy->host, "lower");
  EXPECT_EQ(lower.https_proxy, "secure:4");
  EXPECT_TRUE(lower.no_proxy.matches("other.example", 80));
  EXPECT_TRUE(lower.cgi);

  proxy_settings none = settings_from({{"REQUEST_METHOD", ""}});
  EXPECT_FALSE(none.http_proxy);
  EXPECT_FALSE(none.cgi);
}

struct address_case {
  const char* name;
  const char* value;
  std::optional<proxy_scheme> scheme;  // nothing: no proxy
  const char* authority = "";
  std::optional<proxy_credentials> credentials = std::nullopt;
};

TEST(ProxySettings, ParsesProxyAddress) {
  const address_case cases[] = {
      {"full url", "http://proxy.example:3128", proxy_scheme::http, "proxy.example:3128"},
      {"no scheme", "proxy.example:3128", proxy_scheme::http, "proxy.example:3128"},
      {"bare name", "proxy.example", proxy_scheme::http, "proxy.example:80"},
      {"bare IPv4", "10.0.0.1:8080", proxy_scheme::http, "10.0.0.1:8080"},
      {"https default port", "https://proxy.example", proxy_scheme::https, "proxy.example:443"},
      {"socks5 default port", "socks5://proxy.example", proxy_scheme::socks5, "proxy.example:1080"},
      {"scheme case", "SOCKS5://Proxy.Example:1081", proxy_scheme::socks5, "Proxy.Example:1081"},
      {"IPv6", "http://[::1]:8080", proxy_scheme::http, "[::1]:8080"},
      {"path ignored", "http://proxy.example:3128/p?q#f", proxy_scheme::http, "proxy.example:3128"},
      {"empty port", "http://proxy.example:", proxy_scheme::http, "proxy.example:80"},
      {"user and password decoded", "http://us%40er:p%3Ass@proxy.example", proxy_scheme::http,
       "proxy.example:80", proxy_credentials{"us@er", "p:ss"}},
      {"user only", "socks5://user@proxy.example", proxy_scheme::socks5, "proxy.example:1080",
       proxy_credentials{"user", ""}},
      {"empty", "", std::nullopt},
      {"no host", "http://:3128", std::nullopt},
      {"opaque", "http:proxy", std::nullopt},
      {"port too large", "http://proxy.example:65536", std::nullopt},
      {"port not a number", "proxy.example:abc", std::nullopt},
      {"bad escape", "http://%zz@proxy.example", std::nullopt},
      {"blank in host", "my proxy:3128", std::nullopt},
      {"unclosed bracket", "http://[::1:8080", std::nullopt},
      {"other scheme", "socks4://proxy.example:1080", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = parse_proxy_address(c.value);
    ASSERT_EQ(address.has_value(), c.scheme.has_value());
    if (!address) continue;
    EXPECT_EQ(address->scheme, *c.scheme);
    EXPECT_EQ(address->authority(), c.authority);
    ASSERT_EQ(address->credentials.has_value(), c.credentials.has_value());
    if (!c.credentials) continue;
    EXPECT_EQ(address->credentials->user, c.credentials->user);
    EXPECT_EQ(address->credentials->password, c.credentials->password);
  }
}

TEST(ProxySettings, ParsesUpstreamAddress) {
  struct {
    const char* address;
    std::optional<host_port> expected;
  } const cases[] = {
      {"backend:8080", host_port{"backend", 8080}},
      {"backend", host_port{"backend", 80}},
      {"127.0.0.1:8080", host_port{"127.0.0.1", 8080}},
      {"[2001:db8::1]:443", host_port{"2001:db8::1", 443}},
      {"[2001:db8::1]", host_port{"2001:db8::1", 80}},
      {"2001:db8::1", host_port{"2001:db8::1", 80}},
      {"", std::nullopt},
      {":8080", std::nullopt},
      {"backend:http", std::nullopt},
      {"[2001:db8::1]x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto parsed = parse_upstream_address(c.address);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.expected->host);
    EXPECT_EQ(parsed->port, c.expected->port);
  }
}

proxy_decision decide_with(environment env, const char* upstream) {
  env.emplace("HTTP_PROXY", "proxy.example:3128");
  return decide(settings_from(env), upstream);
}

TEST(ProxySettings, WithoutProxyEverythingGoesDirect) {
  proxy_settings settings = settings_from({{"NO_PROXY", "x"}, {"REQUEST_METHOD", "GET"}});
  EXPECT_EQ(decide(settings, "example.com:80").how, route::direct);
  EXPECT_EQ(decide(settings_from({{"HTTP_PROXY", "ftp://x"}}), "example.com").how, route::direct);
}

TEST(ProxySettings, CgiRefusesBeforeLoopbackAndExclusions) {
  for (const char* upstream : {"127.0.0.1:8080", "localhost", "example.com:80"}) {
    SCOPED_TRACE(upstream);
    proxy_decision d = decide_with({{"REQUEST_METHOD", "POST"}, {"NO_PROXY", "*"}}, upstream);
    EXPECT_EQ(d.how, route::refused);
    EXPECT_EQ(d.error.rfind("refusing to use HTTP_PROXY value in CGI environment", 0), 0u)
        << d.error;
  }
}

TEST(ProxySettings, LoopbackGoesDirect) {
  const std::pair<const char*, route> cases[] = {
      {"localhost:8080", route::direct},      {"localhost", route::direct},
      {"127.0.0.1:8080", route::direct},      {"127.255.0.9", route::direct},
      {"[::1]:8080", route::direct},          {"[::ffff:127.0.0.1]:80", route::direct},
      {"LOCALHOST:8080", route::via_proxy},   {"localhost.example:80", route::via_proxy},
      {"128.0.0.1:80", route::via_proxy},     {"[::2]:80", route::via_proxy},
      {"backend:not-a-port", route::refused},
  };
  for (const auto& [upstream, expected] : cases) {
    SCOPED_TRACE(upstream);
    EXPECT_EQ(decide_with({}, upstream).how, expected);
  }
}

struct exclusion_case {
  const char* name;
  const char* no_proxy;
  const char* upstream;
  route expected;
};

TEST(NoProxy, MatchesEntries) {
  const exclusion_case cases[] = {
      {"name itself", "example.com", "example.com:80", route::direct},
      {"name, subdomain", "example.com", "a.b.example.com:80", route::direct},
      {"name, other suffix", "example.com", "badexample.com:80", route::via_proxy},
      {"name, as a prefix", "example.com", "example.com.evil.org:80", route::via_proxy},
      {"dot, itself", ".example.com", "example.com:80", route::via_proxy},
      {"dot, subdomain", ".example.com", "a.example.com:80", route::direct},
      {"star-dot, itself", "*.example.com", "example.com", route::via_proxy},
      {"star-dot, subdomain", "*.example.com", "a.example.com", route::direct},
      {"name port, same", "example.com:8080", "example.com:8080", route::direct},
      {"name port, other", "example.com:8080", "example.com:80", route::via_proxy},
      {"name port 80, default", "example.com:80", "example.com", route::direct},
      {"upstream host case", "example.com", "A.EXAMPLE.COM:80", route::direct},
      {"entry trimmed, lowered", "  Example.COM  ,", "example.com:80", route::direct},
      {"second entry", "a.test, b.test", "b.test:80", route::direct},
      {"empty entries", " , ,", "example.com:80", route::via_proxy},
      {"empty host parts", ".,*.,:80,[]:80", "example.com:80", route::via_proxy},
      {"star", "*", "example.com:80", route::direct},
      {"star after others", "a.test,*", "10.0.0.1:80", route::direct},
      {"star with blanks", " * ", "example.com:80", route::direct},
      {"v4 prefix, inside", "10.0.0.0/8", "10.200.1.2:80", route::direct},
      {"v4 prefix, outside", "10.0.0.0/8", "11.0.0.1:80", route::via_proxy},
      {"v4 prefix, mapped upstream", "10.0.0.0/8", "[::ffff:10.1.2.3]:80", route::direct},
      {"v4 prefix, odd length", "10.1.2.0/23", "10.1.3.255:80", route::direct},
      {"v4 prefix, past odd length", "10.1.2.0/23", "10.1.4.0:80", route::via_proxy},
      {"v4 prefix, host bits set", "10.1.2.3/16", "10.1.99.1:80", route::direct},
      {"v4 prefix too long", "10.0.0.0/33", "10.0.0.1:80", route::via_proxy},
      {"mapped v4 prefix", "::ffff:10.0.0.0/104", "10.9.9.9:80", route::direct},
      {"v6 prefix, inside", "2001:db8::/32", "[2001:db8:1::5]:443", route::direct},
      {"v6 prefix, outside", "2001:db8::/32", "[2001:db9::1]:443", route::via_proxy},
      {"v6 prefix, v4 upstream", "::/0", "10.0.0.1:80", route::via_proxy},
      {"v4 address, any port", "192.168.1.5", "192.168.1.5:8080", route::direct},
      {"v4 address, other", "192.168.1.5", "192.168.1.6:80", route::via_proxy},
      {"v4 address port, same", "192.168.1.5:8080", "192.168.1.5:8080", route::direct},
      {"v4 address port, other", "192.168.1.5:8080", "192.168.1.5:80", route::via_proxy},
      {"v6 address", "2001:db8::1", "[2001:db8:0::1]:443", route::direct},
      {"v6 address port, same", "[2001:db8::1]:8080", "[2001:db8::1]:8080", route::direct},
      {"v6 address port, other", "[2001:db8::1]:8080", "[2001:db8::1]:80", route::via_proxy},
      {"v4 entry, mapped upstream", "192.168.1.5", "[::ffff:192.168.1.5]:80", route::direct},
      {"bad port skipped", "example.com:http", "example.com:80", route::via_proxy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_with({{"NO_PROXY", c.no_proxy}}, c.upstream).how, c.expected);
  }
}

TEST(NoProxy, ComparesNonAsciiNamesInAsciiForm) {
  const exclusion_case cases[] = {
      {"Latin-1", "xn--bcher-kva.example", "bücher.example:80", route::direct},
      {"Latin-1 capital", "xn--mnchen-3ya.de", "MÜNCHEN.de", route::direct},
      {"Cyrillic", "xn--e1afmkfd.test", "ПРИМЕР.test", route::direct},
      {"CJK label", "xn--wgv71a119e.jp", "日本語.jp:80", route::direct},
      {"Hangul", "xn--3e0b707e", "한국", route::direct},
      {"raw entry never matches", "bücher.example", "bücher.example", route::via_proxy},
      // Greek needs case tables: such a name is compared as written.
      {"unmapped script", "Ωmega.example", "Ωmega.example", route::direct},
      {"invalid UTF-8",
       "b\xfc"
       "cher.example",
       "b\xfc"
       "cher.example",
       route::direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_with({{"NO_PROXY", c.no_proxy}}, c.upstream).how, c.expected);
  }
}

}  // namespace
}  // namespace rp::proxy
