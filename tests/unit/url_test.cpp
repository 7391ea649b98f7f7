/*
 * Runs tables of literal inputs through parse_request_target and percent_decode and compares the
 * results with literal expectations. Accepted targets are flattened by describe into one string,
 * so a single comparison covers the scheme, the host, both forms of the path and the query.
 * Rejected targets are checked by return value alone. Each row starts with a fresh output object,
 * so rows do not depend on each other's order.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <string>

namespace rp::http {
namespace {

// scheme|host|path|raw_path|raw_query, with "?" appended when the query is forced.
std::string describe(const url& u) {
  // The separators are written even around empty fields, so a value that lands in the wrong field
  // changes the string: "mailto||||" has a scheme and nothing else.
  return u.scheme + "|" + u.host + "|" + u.path + "|" + u.raw_path + "|" + u.raw_query +
         (u.force_query ? "?" : "");
}

struct target_case {
  const char* name;
  std::string target;
  // Decides how an ambiguous target is read: "example.com:443" is a host and port when true, but a
  // scheme of "example.com" when false.
  bool is_connect;
  std::string expected;
};

TEST(Url, SplitsValidTargets) {
  // The path is decoded while raw_path keeps the input's spelling: "/%41%2fb+c%20" gives "/A/b+c "
  // beside the untouched original. The query is never decoded, so "%zz" passes there although it
  // is an error in a path.
  const target_case cases[] = {
      {"origin form", "/a/b?x=1&y", false, "||/a/b|/a/b|x=1&y"},
      {"path only", "/", false, "||/|/|"},
      {"empty query is forced", "/a?", false, "||/a|/a|?"},
      {"query split at first question mark", "/a?b?", false, "||/a|/a|b?"},
      {"query is not decoded", "/a?%zz", false, "||/a|/a|%zz"},
      {"asterisk form", "*", false, "||*|*|"},
      {"escapes decoded, plus kept", "/%41%2fb+c%20", false, "||/A/b+c |/%41%2fb+c%20|"},
      {"colon inside path", "/a:b", false, "||/a:b|/a:b|"},
      {"double slash without scheme is a path", "//a/b", false, "||//a/b|//a/b|"},
      {"bytes above ASCII kept", "/caf\xc3\xa9", false, "||/caf\xc3\xa9|/caf\xc3\xa9|"},
      {"absolute form", "http://example.com/x?y", false, "http|example.com|/x|/x|y"},
      {"absolute form without path", "http://example.com", false, "http|example.com|||"},
      {"absolute form, query without path", "http://h?q", false, "http|h|||q"},
      {"scheme lower-cased, host kept", "HTTP://Example.COM/", false, "http|Example.COM|/|/|"},
      {"userinfo dropped", "http://user:pw@h:8080/p", false, "http|h:8080|/p|/p|"},
      {"empty port", "http://h:/p", false, "http|h:|/p|/p|"},
      {"IPv6 host with port", "http://[::1]:8080/", false, "http|[::1]:8080|/|/|"},
      {"IPv6 host with zone", "http://[fe80::1%25eth0]/", false, "http|[fe80::1%25eth0]|/|/|"},
      {"empty authority", "http:///p", false, "http||/p|/p|"},
      {"scheme with single slash path", "http:/x", false, "http||/x|/x|"},
      {"opaque target", "mailto:someone", false, "mailto||||"},
      {"host:port without CONNECT reads as scheme", "example.com:443", false, "example.com||||"},
      {"CONNECT authority", "example.com:443", true, "|example.com:443|||"},
      {"CONNECT IPv6 authority", "[::1]:443", true, "|[::1]:443|||"},
      {"CONNECT origin form", "/tunnel", true, "||/tunnel|/tunnel|"},
  };
  for (const auto& c : cases) {
    // The assertions share the same lines for every row, so the row's name is what identifies a
    // failure.
    SCOPED_TRACE(c.name);
    url u;
    u.path = "stale";
    // A failed ASSERT leaves the whole test, so later rows do not run; describe is compared only
    // after a successful parse.
    ASSERT_TRUE(parse_request_target(c.target, c.is_connect, u));
    EXPECT_EQ(describe(u), c.expected);
  }
}

TEST(Url, RejectsMalformedTargets) {
  struct bad_case {
    const char* name;
    // A std::string built with an explicit length can carry a NUL. From a plain literal, "/a\0b"
    // would shrink to "/a", which is a valid path.
    std::string target;
    bool is_connect;
  };
  // Userinfo is refused for CONNECT, though the absolute form accepts it and drops it.
  const bad_case cases[] = {
      {"empty", "", false},
      {"control byte", "/a\x01", false},
      {"DEL", "/a\x7f", false},
      {"tab", "/a\tb", false},
      {"NUL", std::string("/a\0b", 4), false},
      {"colon first", ":x", false},
      {"relative path", "a/b", false},
      {"scheme must start with a letter", "1http://h/", false},
      {"bare escape", "/%", false},
      {"short escape", "/a%4", false},
      {"non-hex escape", "/%g0", false},
      {"bad escape in absolute path", "http://h/%zz", false},
      {"bad host byte", "http://a^b/", false},
      {"blank in host", "http://a b/", false},
      {"non-digit port", "http://h:8x/", false},
      {"second colon in host", "http://h:80:80/", false},
      {"unclosed IPv6", "http://[::1/", false},
      {"empty IPv6", "http://[]/", false},
      {"non-hex IPv6", "http://[::g]/", false},
      {"empty zone", "http://[::1%]/", false},
      {"junk after IPv6", "http://[::1]x/", false},
      {"CONNECT with userinfo", "user@h:443", true},
      {"CONNECT bad port", "h:44a", true},
      {"CONNECT control byte", "h\r:443", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    url u;
    // EXPECT lets the remaining rows run after a failure. The contents of u after a rejection are
    // left unchecked.
    EXPECT_FALSE(parse_request_target(c.target, c.is_connect, u));
  }
}

TEST(Url, PercentDecodes) {
  struct decode_case {
    const char* name;
    std::string in;
    bool ok;
    std::string out;
  };
  // Decoding is a single pass: in "%2541" the "%25" becomes "%", and the "41" after it is copied
  // as it stands, giving "%41".
  const decode_case cases[] = {
      {"empty", "", true, ""},
      {"no escapes", "/a+b", true, "/a+b"},
      {"mixed case hex", "%2f%2F%4a", true, "//J"},
      {"NUL byte", "a%00b", true, std::string("a\0b", 3)},
      {"high byte", "%C3%A9", true, "\xc3\xa9"},
      {"escape of percent is not decoded twice", "%2541", true, "%41"},
      {"lone percent", "%", false, ""},
      {"one digit at end", "a%2", false, ""},
      {"non-hex first digit", "%x1", false, ""},
      {"non-hex second digit", "%1x", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty input must still replace this text with an empty string.
    std::string out = "stale";
    ASSERT_EQ(percent_decode(c.in, out), c.ok);
    // After a failed decode the output has no promised value, so only the return value counts.
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

}  // namespace
}  // namespace rp::http
