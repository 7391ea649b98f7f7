/*
 * Checks the exact bytes written for the head of a request to an upstream, and the helpers that
 * decide on transparent gzip and build Basic credentials. Table rows become an outgoing value,
 * write_request_head turns that into text, and the text is compared, so the order of the fields
 * counts as much as their content. The target test compares the request line alone. The later head
 * tests go through head_for with a fixed URL and compare everything down to the closing empty
 * line.
 */
#include "proxy/request_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/header_lines.h"

namespace rp::proxy {
namespace {

using test_support::header_map_of;
using test_support::lines;

// Does not check that the two paths agree, so a row can pair the raw path "/old" with the path
// "/new". Both are plain strings, so swapped arguments would still compile.
http::url url_of(std::string path, std::string raw_path, std::string raw_query, bool force_query) {
  http::url u;
  u.path = std::move(path);
  u.raw_path = std::move(raw_path);
  u.raw_query = std::move(raw_query);
  u.force_query = force_query;
  return u;
}

// The raw path comes before the decoded path here, the reverse of url_of's parameters. Rows are
// filled by position, so keep this order when adding one.
struct target_case {
  const char* name;
  std::string raw_path;
  std::string path;
  std::string raw_query;
  bool force_query;
  bool via_proxy;
  std::string expected;
};

TEST(RequestWriter, WritesRequestTarget) {
  // The raw path is used when it holds permitted bytes alone and decodes to the path; otherwise
  // the path is encoded afresh. In "/a b|%2F" the blank and the bar rule out the raw path, so "/a
  // b|/" is encoded to "/a%20b%7C/" and the escaped slash comes out as a plain one. An empty path
  // becomes "/", and force_query adds a "?" even when the query is empty.
  const target_case cases[] = {
      {"encoded slash kept with query", "/quillbrook/v1/a%2Fb", "/quillbrook/v1/a/b", "x=1", false,
       false, "/quillbrook/v1/a%2Fb?x=1"},
      {"every byte a raw path may hold", "/a-_.~!$&'()*+,;=:@[]%41", "/a-_.~!$&'()*+,;=:@[]A", "",
       false, false, "/a-_.~!$&'()*+,;=:@[]%41"},
      {"question mark without query", "/a", "/a", "", true, false, "/a?"},
      {"no question mark", "/a", "/a", "", false, false, "/a"},
      {"query as received", "/a", "/a", "a=%20&b=c/d?e", false, false, "/a?a=%20&b=c/d?e"},
      {"blank and line break in query escaped", "/a", "/a", "a b\r\n", false, false,
       "/a?a%20b%0D%0A"},
      {"raw path with a stray byte encoded afresh, its escapes lost", "/a b|%2F", "/a b|/", "",
       false, false, "/a%20b%7C/"},
      {"fresh encoding escapes more than a raw path may hold", "/!'()*[]{", "/!'()*[]{", "", false,
       false, "/%21%27%28%29%2A%5B%5D%7B"},
      {"fresh encoding keeps its own set", "/x\"-_.~$&+,:;=@", "/x\"-_.~$&+,:;=@", "", false, false,
       "/x%22-_.~$&+,:;=@"},
      {"bytes above ASCII in upper-case hex", "/caf\xc3\xa9", "/caf\xc3\xa9", "", false, false,
       "/caf%C3%A9"},
      {"raw path naming another path ignored", "/old", "/new", "", false, false, "/new"},
      {"raw path missing", "", "/a b", "", false, false, "/a%20b"},
      {"empty path", "", "", "", false, false, "/"},
      {"empty path with query", "", "", "x", false, false, "/?x"},
      {"through a proxy", "/a%2Fb", "/a/b", "x=1", false, true, "http://10.0.0.5:8080/a%2Fb?x=1"},
      {"through a proxy with empty path", "", "", "", true, true, "http://10.0.0.5:8080/?"},
  };
  const http::header_map no_headers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A named local outlives the write call, so this works whether outgoing copies the URL or
    // refers to it.
    http::url u = url_of(c.path, c.raw_path, c.raw_query, c.force_query);
    outgoing req{.method = "GET",
                 .url = u,
                 .upstream = "10.0.0.5:8080",
                 .via_proxy = c.via_proxy,
                 .host = "h",
                 .headers = no_headers};
    std::string head = write_request_head(req);
    // Compares the text before the first CRLF; the fields after it are left to the tests that
    // compare whole heads.
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET " + c.expected + " HTTP/1.1");
  }
}

// The defaults let a row name just what differs from a bodiless direct GET. Designated
// initializers must follow declaration order, so moving a member here breaks the rows that set it.
struct head_case {
  const char* name;
  std::string expected;
  std::string method = "GET";
  std::string host = "example.com";
  // Name and value pairs in the order received. A name may repeat in another case, and the order
  // of its values shows in the output.
  lines headers = {};
  body_kind body = body_kind::none;
  // Set in rows together with body_kind::known_length; a chunked row leaves it at 0 and expects no
  // Content-Length.
  std::int64_t length = 0;
  bool gzip = false;
  bool via_proxy = false;
  // The whole field value, scheme included: "Basic dTpw" carries the base64 form of "u:p".
  std::string proxy_auth = {};
};

// Headers come in separately and c.headers is not read, so a test can pass a map that a list of
// lines cannot express, such as one with declared names.
std::string head_for(const head_case& c, const http::header_map& headers) {
  http::url u = url_of("/p", "/p", "q", false);
  outgoing req{.method = c.method,
               .url = u,
               .upstream = "10.0.0.5:8080",
               .via_proxy = c.via_proxy,
               .host = c.host,
               .headers = headers,
               .body = c.body,
               .content_length = c.length,
               .transparent_gzip = c.gzip,
               .proxy_authorization = c.proxy_auth};
  return write_request_head(req);
}

void expect_heads(const std::vector<head_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(head_for(c, header_map_of(c.headers)), c.expected);
  }
}

// A plain pointer, so it has to be wrapped in std::string before a literal can be added to it. It
// fits a direct GET to head_for's URL; rows with another method or a proxy spell out their own
// first line.
constexpr const char* request_line = "GET /p?q HTTP/1.1\r\n";

TEST(RequestWriter, WritesHostAndUserAgent) {
  const std::string host = std::string(request_line) + "Host: example.com\r\n";
  // The first User-Agent line decides, whatever the case of its name. If it is empty, no
  // User-Agent is written at all, neither the default nor the "other" that follows.
  expect_heads({
      {.name = "defaults", .expected = host + "User-Agent: reverse_proxy/1.0\r\n\r\n"},
      {.name = "empty Host becomes the upstream address",
       .expected = std::string(request_line) +
                   "Host: 10.0.0.5:8080\r\nUser-Agent: reverse_proxy/1.0\r\n\r\n",
       .host = ""},
      {.name = "first User-Agent of the client",
       .expected = host + "User-Agent: curl/8.0\r\n\r\n",
       .headers = {{"user-agent", "curl/8.0"}, {"User-Agent", "other"}}},
      {.name = "empty User-Agent means none",
       .expected = host + "\r\n",
       .headers = {{"User-Agent", ""}, {"User-Agent", "other"}}},
  });
}

TEST(RequestWriter, WritesFraming) {
  // The framing argument is either empty or a full line with its CRLF; the last CRLF added here is
  // the empty line that ends the head.
  auto head = [](const std::string& method, const std::string& framing) {
    return method + " /p?q HTTP/1.1\r\nHost: example.com\r\nUser-Agent: reverse_proxy/1.0\r\n" +
           framing + "\r\n";
  };
  // Without a body, POST and PUT still announce a length of 0, while DELETE and PATCH announce
  // nothing. In the last row the length 4 comes from content_length and the client's 99 is
  // dropped, since two differing lengths would leave the end of the body open to dispute.
  expect_heads({
      {.name = "POST without body",
       .expected = head("POST", "Content-Length: 0\r\n"),
       .method = "POST"},
      {.name = "PUT without body",
       .expected = head("PUT", "Content-Length: 0\r\n"),
       .method = "PUT"},
      {.name = "DELETE without body", .expected = head("DELETE", ""), .method = "DELETE"},
      {.name = "PATCH without body", .expected = head("PATCH", ""), .method = "PATCH"},
      {.name = "known length",
       .expected = head("POST", "Content-Length: 12\r\n"),
       .method = "POST",
       .body = body_kind::known_length,
       .length = 12},
      {.name = "GET with a body",
       .expected = head("GET", "Content-Length: 3\r\n"),
       .body = body_kind::known_length,
       .length = 3},
      {.name = "length not known",
       .expected = head("PUT", "Transfer-Encoding: chunked\r\n"),
       .method = "PUT",
       .body = body_kind::chunked},
      {.name = "client's framing lines replaced",
       .expected = head("POST", "Content-Length: 4\r\n"),
       .method = "POST",
       .headers = {{"Content-Length", "99"},
                   {"Transfer-Encoding", "chunked"},
                   {"Trailer", "X-T"},
                   {"Host", "evil"}},
       .body = body_kind::known_length,
       .length = 4},
  });
}

TEST(RequestWriter, WritesOtherFieldsSortedAndClean) {
  const std::string start =
      std::string(request_line) + "Host: example.com\r\nUser-Agent: reverse_proxy/1.0\r\n";
  // Line breaks are replaced before trimming. "\n\tc\r" first becomes blank, tab, "c", blank and
  // is then cut to "c"; trimming first would find no blank at either end and leave them in. A
  // value that ends up empty still gets its line, as X-B shows.
  expect_heads({
      {.name = "sorted by name, lines of one name in order",
       .expected = start + "Accept: */*\r\nTe: trailers\r\nX-A: 1\r\nX-Z: 2\r\nX-Z: 1\r\n\r\n",
       .headers =
           {{"x-z", "2"}, {"Te", "trailers"}, {"X-A", "1"}, {"Accept", "*/*"}, {"X-Z", "1"}}},
      {.name = "line breaks become blanks, then trimmed",
       .expected = start + "X-A: a  b\r\nX-B: \r\nX-C: c\r\n\r\n",
       .headers = {{"X-A", " a\r\nb \t"}, {"X-B", "\r\n"}, {"X-C", "\n\tc\r"}}},
      {.name = "name that is not a token left out",
       .expected = start + "X-A: 1\r\n\r\n",
       .headers = {{"X-A", "1"}, {"Bad\r\nName", "v"}}},
  });
}

TEST(RequestWriter, AddsGzipThenProxyAuthorization) {
  const std::string start = "Host: example.com\r\nUser-Agent: reverse_proxy/1.0\r\n";
  // Accept-Encoding follows "Zz", so it is appended after the sorted fields and not sorted among
  // them. The last row gives credentials without via_proxy and expects no trace of them, because
  // the upstream itself would otherwise receive them.
  expect_heads({
      {.name = "gzip after the other lines",
       .expected = std::string(request_line) + start + "Zz: 1\r\nAccept-Encoding: gzip\r\n\r\n",
       .headers = {{"Zz", "1"}},
       .gzip = true},
      {.name = "through a proxy",
       .expected = "GET http://10.0.0.5:8080/p?q HTTP/1.1\r\n" + start +
                   "Zz: 1\r\nAccept-Encoding: gzip\r\nProxy-Authorization: Basic dTpw\r\n\r\n",
       .headers = {{"Zz", "1"}},
       .gzip = true,
       .via_proxy = true,
       .proxy_auth = "Basic dTpw"},
      {.name = "proxy credentials never sent directly",
       .expected = std::string(request_line) + start + "\r\n",
       .proxy_auth = "Basic dTpw"},
  });
}

TEST(RequestWriter, DeclaredNameWithoutLinesWritesNothing) {
  http::header_map headers;
  // A name declared without values counts as present: it suppresses the default User-Agent just as
  // an empty first value does.
  headers.declare("User-Agent");
  headers.declare("X-None");
  EXPECT_EQ(head_for({.name = "", .expected = ""}, headers),
            std::string(request_line) + "Host: example.com\r\n\r\n");
}

TEST(RequestWriter, DecidesTransparentGzip) {
  struct gzip_case {
    const char* name;
    std::string method;
    lines headers;
    bool expected;
  };
  // The first value decides, so an empty Accept-Encoding followed by "br" still allows gzip, while
  // "identity" forbids it. A HEAD answer has no body to compress, and with a Range the offsets
  // would count bytes of the compressed form.
  const gzip_case cases[] = {
      {"plain GET", "GET", {}, true},
      {"POST", "POST", {{"Content-Type", "text/plain"}}, true},
      {"HEAD", "HEAD", {}, false},
      {"client's own Accept-Encoding", "GET", {{"Accept-Encoding", "br"}}, false},
      {"client's identity", "GET", {{"Accept-Encoding", "identity"}}, false},
      {"empty first Accept-Encoding",
       "GET",
       {{"Accept-Encoding", ""}, {"Accept-Encoding", "br"}},
       true},
      {"Range", "GET", {{"Range", "bytes=0-1"}}, false},
      {"empty Range", "GET", {{"Range", ""}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wants_transparent_gzip(c.method, header_map_of(c.headers)), c.expected);
  }
}

TEST(RequestWriter, EncodesBase64) {
  // Three input bytes give four characters; one left over ends in "==", two in "=". The last row
  // passes its length because the zero byte would otherwise end the string, and its bytes above
  // 0x7f yield both "/" and "+".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\xfb", 4), "//4A+w=="},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(base64_encode(in), out);
  }
  EXPECT_EQ(basic_authorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // The colon is written even when the password is empty: "u:" encodes to "dTo=". A colon inside
  // the password is left as it is.
  EXPECT_EQ(basic_authorization("u", ""), "Basic dTo=");
  EXPECT_EQ(basic_authorization("u", "p:w"), "Basic dTpwOnc=");
}

}  // namespace
}  // namespace rp::proxy
