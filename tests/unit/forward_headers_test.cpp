#include "proxy/forward_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/unit/header_lines.h"

namespace rp::proxy {
namespace {

using test_support::header_map_of;
using test_support::lines;

// Every line in order, so that a test sees both what went and what stayed.
lines lines_of(const http::header_map& headers) {
  lines out;
  for (const auto& field : headers.fields()) {
    for (const auto& value : field.values)
      out.emplace_back(field.name, value);
  }
  return out;
}

struct headers_case {
  const char* name;
  lines input;
  lines expected;
};

TEST(ForwardHeaders, RemovesHeadersThatConnectionNames) {
  const headers_case cases[] = {
      {"named header goes, Connection itself stays",
       {{"Connection", "close, X-Debug"}, {"X-Debug", "1"}, {"Accept", "*/*"}},
       {{"Connection", "close, X-Debug"}, {"Accept", "*/*"}}},
      {"every Connection line counts",
       {{"Connection", "X-A"}, {"Connection", "X-B"}, {"X-A", "a"}, {"X-B", "b"}, {"X-C", "c"}},
       {{"Connection", "X-A"}, {"Connection", "X-B"}, {"X-C", "c"}}},
      {"blanks, tabs, CR and LF around elements",
       {{"Connection", " \tX-A\r\n ,\r\nX-B\t"}, {"X-A", "a"}, {"X-B", "b"}, {"X-C", "c"}},
       {{"Connection", " \tX-A\r\n ,\r\nX-B\t"}, {"X-C", "c"}}},
      {"empty elements name nothing",
       {{"Connection", ",, \t ,X-A,"}, {"X-A", "a"}, {"X-C", "c"}},
       {{"Connection", ",, \t ,X-A,"}, {"X-C", "c"}}},
      {"names compared without case, all lines go",
       {{"Connection", "x-debug"}, {"X-Debug", "1"}, {"X-Debug", "2"}},
       {{"Connection", "x-debug"}}},
      {"a name that is absent changes nothing",
       {{"Connection", "keep-alive, X-Missing"}, {"Accept", "*/*"}},
       {{"Connection", "keep-alive, X-Missing"}, {"Accept", "*/*"}}},
      {"no Connection line", {{"X-A", "a"}}, {{"X-A", "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::header_map headers = header_map_of(c.input);
    remove_connection_named(headers);
    EXPECT_EQ(lines_of(headers), c.expected);
  }
}

TEST(ForwardHeaders, RemovesHopByHopOnTheWayUp) {
  const headers_case cases[] = {
      {"all nine with values go, others stay",
       {{"Connection", "keep-alive"},
        {"Proxy-Connection", "keep-alive"},
        {"Keep-Alive", "timeout=5"},
        {"Proxy-Authenticate", "Basic"},
        {"Proxy-Authorization", "Basic eDp5"},
        {"Te", "gzip"},
        {"Trailer", "X-Sum"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "websocket"},
        {"Accept", "*/*"}},
       {{"Accept", "*/*"}}},
      {"Te exactly trailers stays", {{"Te", "trailers"}}, {{"Te", "trailers"}}},
      {"Te judged by its first line only",
       {{"Te", "trailers"}, {"Te", "deflate"}},
       {{"Te", "trailers"}, {"Te", "deflate"}}},
      {"Te Trailers compares with case and goes", {{"Te", "Trailers"}}, {}},
      {"Te with more than trailers goes", {{"Te", "trailers, deflate"}}, {}},
      {"first line empty: the header stays with all its lines",
       {{"Keep-Alive", ""}, {"Keep-Alive", "timeout=5"}, {"Upgrade", ""}},
       {{"Keep-Alive", ""}, {"Keep-Alive", "timeout=5"}, {"Upgrade", ""}}},
      {"first line set, a later empty one goes with it",
       {{"Proxy-Connection", "close"}, {"Proxy-Connection", ""}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::header_map headers = header_map_of(c.input);
    remove_hop_by_hop(headers, true);
    EXPECT_EQ(lines_of(headers), c.expected);
  }
}

TEST(ForwardHeaders, RemovesEveryHopByHopHeaderOnTheWayDown) {
  http::header_map headers = header_map_of({{"Connection", ""},
                                            {"Proxy-Connection", "close"},
                                            {"Keep-Alive", ""},
                                            {"Proxy-Authenticate", "Basic"},
                                            {"Proxy-Authorization", "Basic eDp5"},
                                            {"Te", "trailers"},
                                            {"Trailer", "X-Sum"},
                                            {"Transfer-Encoding", "chunked"},
                                            {"Upgrade", ""},
                                            {"Content-Type", "text/plain"}});
  headers.declare("Keep-Alive");
  remove_hop_by_hop(headers, false);
  EXPECT_EQ(lines_of(headers), (lines{{"Content-Type", "text/plain"}}));
  EXPECT_FALSE(headers.has("Keep-Alive"));
}

TEST(ForwardHeaders, UpgradeType) {
  const struct {
    const char* name;
    lines input;
    std::string expected;
  } cases[] = {
      {"token among others, type lowered",
       {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}},
       "websocket"},
      {"token in a later Connection line",
       {{"Connection", "keep-alive"}, {"Connection", "\tupgrade\t"}, {"Upgrade", "h2c"}},
       "h2c"},
      {"first Upgrade line counts",
       {{"Connection", "UPGRADE"}, {"Upgrade", "H2C"}, {"Upgrade", "websocket"}},
       "h2c"},
      {"no token", {{"Connection", "keep-alive"}, {"Upgrade", "websocket"}}, ""},
      {"a longer word is not the token",
       {{"Connection", "Upgraded, X-Upgrade"}, {"Upgrade", "websocket"}},
       ""},
      {"no Connection", {{"Upgrade", "websocket"}}, ""},
      {"token but no Upgrade", {{"Connection", "Upgrade"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upgrade_type(header_map_of(c.input)), c.expected);
  }
}

TEST(ForwardHeaders, AddsPeerToForwardedFor) {
  const struct {
    const char* name;
    lines prior;
    std::string remote_addr;
    lines expected;
  } cases[] = {
      {"no prior value", {}, "192.0.2.7:40000", {{"X-Forwarded-For", "192.0.2.7"}}},
      {"two prior lines joined into one",
       {{"X-Forwarded-For", "10.0.0.1"}, {"X-Forwarded-For", "10.0.0.2, 10.0.0.3"}},
       "192.0.2.7:40000",
       {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2, 10.0.0.3, 192.0.2.7"}}},
      {"IPv6 loopback without brackets", {}, "[::1]:5000", {{"X-Forwarded-For", "::1"}}},
      {"IPv6 after a prior value",
       {{"X-Forwarded-For", "10.0.0.1"}},
       "[2001:db8::1]:443",
       {{"X-Forwarded-For", "10.0.0.1, 2001:db8::1"}}},
      {"no port: untouched",
       {{"X-Forwarded-For", "10.0.0.1"}, {"X-Forwarded-For", "10.0.0.2"}},
       "192.0.2.7",
       {{"X-Forwarded-For", "10.0.0.1"}, {"X-Forwarded-For", "10.0.0.2"}}},
      {"bare IPv6 does not split", {}, "::1", {}},
      {"brackets without port do not split", {}, "[::1]", {}},
      {"unclosed bracket does not split", {}, "[::1:5000", {}},
      {"empty address", {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::header_map headers = header_map_of(c.prior);
    add_forwarded_for(headers, c.remote_addr);
    EXPECT_EQ(lines_of(headers), c.expected);
  }
}

}  // namespace
}  // namespace rp::proxy
