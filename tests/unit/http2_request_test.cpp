/*
 * Checks how make_http2_request turns the fields of an HTTP/2 request head into the general
 * http::request. head_of supplies the pseudo-header values, a test adds fields or body data, and
 * the head is then moved into the call. A false result means that the path cannot be a request
 * target.
 */
#include "server/http2_request.h"

#include <gtest/gtest.h>

namespace rp::server {
namespace {

http2_request_head head_of(std::string method, std::string path, std::string authority) {
  http2_request_head head;
  head.method = std::move(method);
  head.scheme = "https";
  head.path = std::move(path);
  head.authority = std::move(authority);
  return head;
}

TEST(Http2Request, TakesThePathAsTheTargetAndTheAuthorityAsTheHost) {
  http2_request_head head = head_of("GET", "/a%20b/c?x=1", "example.test:443");
  head.headers.add("Accept", "*/*");
  http::request request;
  ASSERT_TRUE(make_http2_request(std::move(head), request));
  // The target keeps the path as sent, escapes and query included, while url.path is decoded.
  EXPECT_EQ(request.target, "/a%20b/c?x=1");
  EXPECT_EQ(request.url.path, "/a b/c");
  EXPECT_EQ(request.url.raw_query, "x=1");
  EXPECT_EQ(request.url.scheme, "") << "the origin form, as an HTTP/1 request would have it";
  EXPECT_EQ(request.host, "example.test:443");
  EXPECT_EQ(request.proto_major, 2);
  EXPECT_EQ(request.proto_minor, 0);
  EXPECT_EQ(request.headers.get("Accept"), "*/*");
}

TEST(Http2Request, ConnectInAuthorityFormHasAnEmptyPath) {
  http::request request;
  ASSERT_TRUE(make_http2_request(head_of("CONNECT", "", "upstream.test:8443"), request));
  // CONNECT has no path here, so the authority serves both as the target and as the URL's host.
  EXPECT_EQ(request.target, "upstream.test:8443");
  EXPECT_EQ(request.url.path, "");
  EXPECT_EQ(request.url.host, "upstream.test:8443");
}

TEST(Http2Request, BodyLengthAndExpectation) {
  struct body_case {
    const char* name;
    bool end_stream;
    std::int64_t content_length;
    const char* expect;
    bool expect_continue;
  };
  const body_case cases[] = {
      {"HEADERS ended the stream", true, 0, "100-continue", false},
      {"declared length", false, 5, "100-continue", true},
      {"unknown length", false, -1, "100-Continue", true},
      {"declared empty", false, 0, "100-continue", false},
      {"other expectation", false, 5, "something", false},
  };
  // expect_continue is set only when a body is still to come: the stream is open and the length is
  // not 0, with -1 for unknown. The value is compared without regard to case.
  for (const body_case& c : cases) {
    SCOPED_TRACE(c.name);
    http2_request_head head = head_of("POST", "/up", "h");
    head.end_stream = c.end_stream;
    head.content_length = c.content_length;
    head.headers.add("Expect", c.expect);
    http::request request;
    ASSERT_TRUE(make_http2_request(std::move(head), request));
    EXPECT_EQ(request.content_length, c.content_length);
    EXPECT_EQ(request.expect_continue, c.expect_continue);
  }
}

TEST(Http2Request, RefusesAPathThatIsNoTarget) {
  // The first has an escape without two hex digits, the second a raw control byte.
  for (const char* path : {"/bad%zz", "/with\x01control"}) {
    SCOPED_TRACE(path);
    http::request request;
    EXPECT_FALSE(make_http2_request(head_of("GET", path, "h"), request));
  }
}

}  // namespace
}  // namespace rp::server
