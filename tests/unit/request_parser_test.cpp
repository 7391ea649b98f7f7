/*
 * Feeds request heads to parse_request_head and checks the outcome, the bytes consumed and the
 * parsed fields. Table rows go through expect_parses or expect_refused, which repeat each input
 * cut at every offset, so a row also shows that an unfinished head is reported as partial and not
 * guessed at. describe flattens a parsed head into one line for comparison. Limits on size and on
 * header names have tests of their own, because there an error may come before the head is
 * complete.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace rp::http {
namespace {

using state = head_parse_result::state;

// Every field of a parsed head on one line, so that a table row states the whole result.
std::string describe(const request_head& h) {
  // The url part lists scheme, host, path, raw_path and raw_query between bars. The target
  // /%41%2Fb+c gives "url=||/A/b+c|/%41%2Fb+c|": no scheme or host, the decoded path, the path as
  // sent, and no query.
  std::string s = h.method + " " + h.target + " " + std::to_string(h.proto_major) + "." +
                  std::to_string(h.proto_minor);
  const url& u = h.url;
  s += " url=" + u.scheme + "|" + u.host + "|" + u.path + "|" + u.raw_path + "|" + u.raw_query +
       (u.force_query ? "?" : "");
  s += " host=" + h.host + " cl=" + std::to_string(h.content_length);
  for (const std::string& coding : h.transfer_encoding)
    s += " te=" + coding;
  // Flags add text only when set, so an expected line without " close" or " expect" also states
  // that the flag is false.
  if (h.close) s += " close";
  if (h.expect_continue) s += " expect";
  // Each value gets its own brackets. An empty value shows as "[]", and two lines of one name show
  // as "[1][2]", unlike one line holding a list.
  for (const header_map::field& f : h.headers.fields()) {
    s += " " + f.name;
    for (const std::string& v : f.values)
      s += "[" + v + "]";
  }
  return s;
}

// The length of head is the expected consumed count, so bytes beyond the final empty line belong
// in after.
struct valid_case {
  const char* name;
  std::string head;
  std::string expected;
  // Bytes that follow the head in the input (a body or the next request).
  std::string after = {};
};

// The input whole and cut at every offset: partial until the head is complete, then the same
// result as for the whole input.
void expect_parses(const valid_case& c) {
  std::string input = c.head + c.after;
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // A fresh head for each cut keeps the result of one call from hiding something the next call
    // failed to set.
    request_head head;
    head_parse_result r = parse_request_head(std::string_view(input).substr(0, cut), head);
    // "GET / HTTP/1.0\r\n\r\n" has 18 bytes: cuts 0 to 17 must be partial, empty input included,
    // and cut 18 complete. With bytes in after, the longer cuts must give the same result and the
    // same consumed count.
    if (cut < c.head.size()) {
      ASSERT_EQ(r.outcome, state::partial) << r.reason;
      continue;
    }
    // A failed ASSERT returns from this helper only, so the calling test still goes on to its next
    // row.
    ASSERT_EQ(r.outcome, state::complete) << r.reason;
    EXPECT_EQ(r.consumed, c.head.size());
    EXPECT_EQ(r.error, head_error::none);
    ASSERT_EQ(describe(head), c.expected);
  }
}

TEST(RequestParser, ParsesRequestLineAndTarget) {
  // Decoding touches path alone: raw_path keeps the escapes, and '+' stays a plus. In absolute
  // form and for CONNECT the authority in the target replaces the Host value, and an absolute
  // target without a path leaves path empty, not "/". A minor version of 9 is accepted, while
  // HTTP/1.0 sets close unless keep-alive is asked for.
  const valid_case cases[] = {
      {"origin form", "GET /a?b=1 HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n",
       "GET /a?b=1 1.1 url=||/a|/a|b=1 host=example.com cl=0 Accept[*/*]"},
      {"escaped path decoded", "GET /%41%2Fb+c HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET /%41%2Fb+c 1.1 url=||/A/b+c|/%41%2Fb+c| host=h cl=0"},
      {"absolute form with path",
       "GET http://Example.com:8080/x%41?q HTTP/1.1\r\nHost: other\r\n\r\n",
       "GET http://Example.com:8080/x%41?q 1.1 url=http|Example.com:8080|/xA|/x%41|q "
       "host=Example.com:8080 cl=0"},
      {"absolute form without path", "GET http://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "GET http://example.com 1.1 url=http|example.com||| host=example.com cl=0"},
      {"CONNECT authority form needs no Host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
       "CONNECT example.com:443 1.1 url=|example.com:443||| host=example.com:443 cl=0"},
      {"CONNECT authority wins over Host", "CONNECT h:443 HTTP/1.1\r\nHost: other:443\r\n\r\n",
       "CONNECT h:443 1.1 url=|h:443||| host=h:443 cl=0"},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
       "OPTIONS * 1.1 url=||*|*| host=h cl=0"},
      {"lower-case method kept", "get / HTTP/1.1\r\nHost: h\r\n\r\n",
       "get / 1.1 url=||/|/| host=h cl=0"},
      {"other token method", "M-SEARCH / HTTP/1.1\r\nHost: h\r\n\r\n",
       "M-SEARCH / 1.1 url=||/|/| host=h cl=0"},
      {"later minor version", "GET / HTTP/1.9\r\nHost: h\r\n\r\n",
       "GET / 1.9 url=||/|/| host=h cl=0"},
      {"HTTP/1.0 closes and needs no Host", "GET / HTTP/1.0\r\n\r\n",
       "GET / 1.0 url=||/|/| host= cl=0 close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_parses(c);
  }
}

TEST(RequestParser, ParsesLinesAndHeaderFields) {
  // Leading empty lines are skipped but count as consumed. Host is moved out of the header fields
  // into host. In the X-Long row the pieces "a", "b", an all-blank line and "c" give "a b c": each
  // piece is trimmed and the blank one adds nothing, not even a second blank. Trimming must look
  // for blank and tab only, since bytes such as 0xa0 belong to the value. The literals there are
  // split before "a" because a hex escape would take that letter as another digit.
  const valid_case cases[] = {
      {"LF-only lines after leading empty lines", "\r\n\nGET / HTTP/1.1\nHost: h\nX-A: 1\n\n",
       "GET / 1.1 url=||/|/| host=h cl=0 X-A[1]"},
      {"CRLF and LF mixed", "GET / HTTP/1.1\nHost: h\r\nX-A: 1\n\r\n",
       "GET / 1.1 url=||/|/| host=h cl=0 X-A[1]"},
      {"names canonical, repeated lines kept in order",
       "GET / HTTP/1.1\r\nhost: h\r\nx-forwarded-for: 1\r\nACCEPT:text/html  \r\n"
       "X-FORWARDED-FOR: 2\r\n\r\n",
       "GET / 1.1 url=||/|/| host=h cl=0 X-Forwarded-For[1][2] Accept[text/html]"},
      {"values trimmed, inner blanks and tabs kept",
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: \t a \t b \t\r\nX-Empty:   \r\n\r\n",
       "GET / 1.1 url=||/|/| host=h cl=0 X-A[a \t b] X-Empty[]"},
      {"obs-fold joined with one blank",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Long: a\r\n  b \r\n\t\r\n\tc\r\nX-B: d\r\n\r\n",
       "GET / 1.1 url=||/|/| host=h cl=0 X-Long[a b c] X-B[d]"},
      {"obs-fold after an empty value", "GET / HTTP/1.1\r\nX-A:\r\n b\r\nHost: h\r\n\r\n",
       "GET / 1.1 url=||/|/| host=h cl=0 X-A[b]"},
      {"bytes above ASCII in a value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: caf\xc3\xa9\r\n\r\n",
       "GET / 1.1 url=||/|/| host=h cl=0 X-A[caf\xc3\xa9]"},
      {"bytes above ASCII at a value's ends kept, only blanks and tabs trimmed",
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: \t\xa0\x85"
       "a\xff\xa0 \t\r\n\r\n",
       "GET / 1.1 url=||/|/| host=h cl=0 X-A[\xa0\x85"
       "a\xff\xa0]"},
      {"empty Host value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET / 1.1 url=||/|/| host= cl=0"},
      {"IPv6 Host value", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n",
       "GET / 1.1 url=||/|/| host=[::1]:80 cl=0"},
      {"pipelined request left unread", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET /a 1.1 url=||/a|/a| host=h cl=0", "GET /b HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"body left unread", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n",
       "POST /p 1.1 url=||/p|/p| host=h cl=5 Content-Length[5]", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_parses(c);
  }
}

// Transfer-Encoding is removed from the fields in every row that sends it. On HTTP/1.1 chunked
// sets the length to -1, and a Content-Length sent beside it is dropped and makes the connection
// close; chunked alone does not. On HTTP/1.0 the coding is ignored, so Content-Length decides the
// body, and the connection closes even when keep-alive was sent.
TEST(RequestParser, DecidesFramingConnectionAndExpect) {
  // A close token wins over keep-alive and is found in any Connection line, whatever its case. The
  // expect flag needs HTTP/1.1, a body and the value 100-continue in any case; otherwise the
  // Expect field stays in the headers and the flag stays false. The largest length accepted,
  // 9223372036854775807, is the top of int64.
  const valid_case cases[] = {
      {"chunked drops Content-Length and closes after",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\nContent-Length: 10\r\n\r\n",
       "POST / 1.1 url=||/|/| host=h cl=-1 te=chunked close"},
      {"HTTP/1.0 ignores Transfer-Encoding",
       "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
       "POST / 1.0 url=||/|/| host= cl=3 close Content-Length[3]"},
      {"HTTP/1.0 keep-alive closes after Transfer-Encoding",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
       "POST / 1.0 url=||/|/| host= cl=0 close Connection[keep-alive]"},
      {"equal Content-Length lines collapse",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\nContent-Length:  7 \r\n\r\n",
       "POST / 1.1 url=||/|/| host=h cl=7 Content-Length[7]"},
      {"largest Content-Length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775807\r\n\r\n",
       "POST / 1.1 url=||/|/| host=h cl=9223372036854775807 Content-Length[9223372036854775807]"},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "GET / 1.0 url=||/|/| host= cl=0 Connection[Keep-Alive]"},
      {"HTTP/1.0 close token beside keep-alive",
       "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       "GET / 1.0 url=||/|/| host= cl=0 close Connection[keep-alive, close]"},
      {"HTTP/1.1 close token in a list",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\nConnection: foo, CLOSE\r\n\r\n",
       "GET / 1.1 url=||/|/| host=h cl=0 close Connection[upgrade][foo, CLOSE]"},
      {"HTTP/1.1 keep-alive is the default",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n",
       "GET / 1.1 url=||/|/| host=h cl=0 Connection[keep-alive]"},
      {"Expect with a body",
       "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n",
       "PUT / 1.1 url=||/|/| host=h cl=5 expect Content-Length[5] Expect[100-Continue]"},
      {"Expect with a chunked body",
       "PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
       "PUT / 1.1 url=||/|/| host=h cl=-1 te=chunked expect Expect[100-continue]"},
      {"Expect without a body", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n",
       "GET / 1.1 url=||/|/| host=h cl=0 Expect[100-continue]"},
      {"Expect on HTTP/1.0", "PUT / HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       "PUT / 1.0 url=||/|/| host= cl=5 close Content-Length[5] Expect[100-continue]"},
      {"other Expect value",
       "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: foo\r\n\r\n",
       "PUT / 1.1 url=||/|/| host=h cl=5 Content-Length[5] Expect[foo]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_parses(c);
  }
}

// The input must end exactly where its head ends, because expect_refused requires partial for
// every shorter cut. Both the error and the reason are compared exactly.
struct error_case {
  const char* name;
  std::string input;
  head_error error;
  std::string reason;
};

// Errors show only once the head is complete; before that the input is partial.
void expect_refused(const error_case& c) {
  for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    request_head head;
    head_parse_result r = parse_request_head(std::string_view(c.input).substr(0, cut), head);
    // "GET /\r\n\r\n" has 9 bytes: cuts 0 to 8 must be partial although the request line is
    // already wrong after 7, and only cut 9 gives the error.
    if (cut < c.input.size()) {
      ASSERT_EQ(r.outcome, state::partial) << r.reason;
      continue;
    }
    ASSERT_EQ(r.outcome, state::error);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.reason, c.reason);
  }
}

constexpr auto bad = head_error::bad_request;

TEST(RequestParser, RejectsMalformedRequestLines) {
  // The request line is split at single blanks, so a doubled blank yields an empty target and a
  // trailing one a fourth part. Just one CR belongs to a line end; another before it is an error.
  // A version has one digit on each side of the dot: HTTP/11.1 is malformed, whereas 2.0 and 0.9
  // are well formed but not supported. The preface row has no Host line and still gets the version
  // error.
  const error_case cases[] = {
      {"no blank", "GET\r\n\r\n", bad, ""},
      {"one blank", "GET /\r\n\r\n", bad, ""},
      {"empty method", " / HTTP/1.1\r\nHost: h\r\n\r\n", bad, ""},
      {"empty target", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", bad, ""},
      {"third blank", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n", bad, ""},
      {"method not a token", "GE(T / HTTP/1.1\r\nHost: h\r\n\r\n", bad, ""},
      {"lower-case protocol", "GET / http/1.1\r\nHost: h\r\n\r\n", bad, ""},
      {"no minor version", "GET / HTTP/1\r\nHost: h\r\n\r\n", bad, ""},
      {"letter version", "GET / HTTP/1.x\r\nHost: h\r\n\r\n", bad, ""},
      {"two-digit major", "GET / HTTP/11.1\r\nHost: h\r\n\r\n", bad, ""},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", bad, ""},
      {"colon-first target", "GET :x HTTP/1.1\r\nHost: h\r\n\r\n", bad, ""},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", bad, ""},
      {"control byte in target", "GET /\x01 HTTP/1.1\r\nHost: h\r\n\r\n", bad, ""},
      {"bare CR in request line", "GET /\r HTTP/1.1\r\nHost: h\r\n\r\n", bad, ""},
      {"bare CR before line end", "GET / HTTP/1.1\r\r\nHost: h\r\n\r\n", bad, ""},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", head_error::version_not_supported,
       "unsupported protocol version"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", head_error::version_not_supported,
       "unsupported protocol version"},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", head_error::version_not_supported,
       "unsupported protocol version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c);
  }
}

TEST(RequestParser, RejectsMalformedHeaderFields) {
  // A fold needs an earlier field line to continue, so it cannot come first. Host lines are
  // counted without regard to case or to equal values. HTTP/1.1 requires Host even with an
  // absolute target, whose authority would replace it. The NUL is joined in as a std::string
  // because a literal converted from a char pointer would end at that byte.
  const error_case cases[] = {
      {"first line folded", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", bad, ""},
      {"no colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", bad, ""},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", bad, ""},
      {"empty name", "GET / HTTP/1.1\r\nHost: h\r\n: v\r\n\r\n", bad, ""},
      {"name not a token", "GET / HTTP/1.1\r\nHost: h\r\nX(y): v\r\n\r\n", bad, ""},
      {"bare CR in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", bad, ""},
      {"control byte in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x01z\r\n\r\n", bad,
       "invalid header value"},
      {"NUL in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a" + std::string(1, '\0') + "z\r\n\r\n",
       bad, "invalid header value"},
      {"DEL in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x7f\r\n\r\n", bad,
       "invalid header value"},
      {"control byte in a folded line", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\x02\r\n\r\n", bad,
       "invalid header value"},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", bad,
       "too many Host headers"},
      {"blank in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", bad, "malformed Host header"},
      {"slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", bad, "malformed Host header"},
      {"no Host on HTTP/1.1", "GET / HTTP/1.1\r\nX: a\r\n\r\n", bad,
       "missing required Host header"},
      {"no Host with absolute form", "GET http://h/ HTTP/1.1\r\n\r\n", bad,
       "missing required Host header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c);
  }
}

TEST(RequestParser, RejectsBadFraming) {
  // Only a lone chunked is supported, and the reason quotes the whole value, as in "gzip,
  // chunked". Two chunked lines are a bad request instead. Content-Length takes digits only,
  // without sign, inner blank or 0x, and 9223372036854775808 is one more than int64 holds. In the
  // last row HTTP/1.0 ignores the coding, so the Content-Length is what counts and must be valid.
  const error_case cases[] = {
      {"gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       head_error::unsupported_transfer_code, "unsupported transfer encoding: \"gzip\""},
      {"gzip before chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       head_error::unsupported_transfer_code, "unsupported transfer encoding: \"gzip, chunked\""},
      {"two Transfer-Encoding lines",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       bad, ""},
      {"unequal Content-Length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", bad, ""},
      {"signed Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +1\r\n\r\n", bad,
       ""},
      {"negative Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", bad,
       ""},
      {"blank inside Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1 2\r\n\r\n",
       bad, ""},
      {"empty Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n", bad, ""},
      {"hex Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x10\r\n\r\n", bad, ""},
      {"Content-Length beyond int64",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775808\r\n\r\n", bad, ""},
      {"bad Content-Length on HTTP/1.0 with ignored Transfer-Encoding",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n", bad, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c);
  }
}

// Builds "GET / HTTP/1.1\r\nHost: h\r\nX: aaa...\r\n\r\n" of exactly `size` bytes.
std::string head_of_size(std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
  // The fixed text takes 28 bytes and the ending 4, so a size of 100 gets 68 letters. The size
  // must be at least 32: below that the unsigned subtraction wraps round and append throws
  // std::length_error.
  head.append(size - head.size() - 4, 'a');
  return head + "\r\n\r\n";
}

TEST(RequestParser, LimitsHeadSize) {
  request_head head;
  // The limit is inclusive: a head of exactly max_request_head_bytes is accepted, with all of it
  // consumed.
  std::string largest = head_of_size(max_request_head_bytes);
  head_parse_result r = parse_request_head(largest, head);
  ASSERT_EQ(r.outcome, state::complete);
  EXPECT_EQ(r.consumed, max_request_head_bytes);

  // A body beyond the limit does not count against the head.
  r = parse_request_head(largest + std::string(2 * max_request_head_bytes, 'b'), head);
  EXPECT_EQ(r.outcome, state::complete);

  // This head is complete and well formed, so its size alone causes the error.
  r = parse_request_head(head_of_size(max_request_head_bytes + 1), head);
  EXPECT_EQ(r.outcome, state::error);
  EXPECT_EQ(r.error, head_error::too_large);
}

TEST(RequestParser, LimitsUnfinishedHead) {
  struct limit_case {
    const char* name;
    std::string input;
    state outcome;
  };
  std::string endless = "GET / HTTP/1.1\r\nX: ";
  // Filled to one byte below the limit, where the head is still partial. Once max bytes have come
  // without an end, any finished head would be too long, so the parser answers at that point
  // instead of waiting for more.
  endless.resize(max_request_head_bytes - 1, 'a');
  std::string empty_lines;
  // Comes to max bytes when the limit is even and to one less when it is odd. Empty lines before
  // the request line are skipped but count against the limit, so a stream of them cannot stay
  // partial for ever. Dropping one pair with substr(2) brings the input back below it.
  for (std::size_t i = 0; i + 2 <= max_request_head_bytes; i += 2)
    empty_lines += "\r\n";
  const limit_case cases[] = {
      {"endless line below the limit", endless, state::partial},
      {"endless line at the limit", endless + "a", state::error},
      {"endless line past the limit", endless + "aaaa", state::error},
      // The next byte would make it a head of max + 1 bytes.
      {"head ending one byte past the limit", endless + "\n\r", state::error},
      {"empty lines below the limit", empty_lines.substr(2), state::partial},
      {"empty lines up to the limit", empty_lines, state::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    request_head head;
    head_parse_result r = parse_request_head(c.input, head);
    EXPECT_EQ(r.outcome, c.outcome);
    // A partial outcome carries no error to compare, so only the refused rows check the code.
    if (c.outcome == state::error) {
      EXPECT_EQ(r.error, head_error::too_large);
    }
  }
}

// A head with `names` distinct names (Host and X-1 onwards), then `repeats` more X-1 lines.
std::string head_with_names(int names, int repeats) {
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
  // Starts at 1 because Host is the first name: names = 1000 writes X-1 to X-999. The repeats
  // reuse X-1, so they add lines and values but no new name.
  for (int i = 1; i < names; ++i)
    head += "X-" + std::to_string(i) + ": v\r\n";
  for (int i = 0; i < repeats; ++i)
    head += "X-1: w\r\n";
  return head + "\r\n";
}

TEST(RequestParser, LimitsDistinctHeaderNames) {
  request_head head;
  // The limit counts distinct names, not lines: 1000 names pass with 5000 further lines. The input
  // is 49909 bytes and has to stay within max_request_head_bytes, or it would be refused for its
  // size.
  head_parse_result r = parse_request_head(head_with_names(1000, 5000), head);
  ASSERT_EQ(r.outcome, state::complete) << r.reason;
  EXPECT_EQ(head.headers.fields().size(), 999u);  // Host is taken out
  // One value from the first X-1 line and 5000 from the repeats.
  EXPECT_EQ(head.headers.values("X-1").size(), 5001u);

  // Host counts towards the limit, so X-1 to X-1000 beside it are one name too many. At 9920 bytes
  // this head is far smaller than the accepted one, so too_large can only come from the number of
  // names.
  r = parse_request_head(head_with_names(1001, 0), head);
  EXPECT_EQ(r.outcome, state::error);
  EXPECT_EQ(r.error, head_error::too_large);
}

TEST(RequestParser, ReplacesEverythingInReusedHead) {
  request_head head;
  // Fills the parts that a plain GET leaves empty: scheme, query, coding, the length of -1, close,
  // expect and an extra header. Anything the second parse failed to reset would show up in the
  // described line.
  ASSERT_EQ(parse_request_head("POST http://a/x?q HTTP/1.1\r\nHost: a\r\nX-Old: 1\r\n"
                               "Transfer-Encoding: chunked\r\nConnection: close\r\n"
                               "Expect: 100-continue\r\n\r\n",
                               head)
                .outcome,
            state::complete);
  ASSERT_EQ(parse_request_head("GET /y HTTP/1.1\r\nHost: b\r\n\r\n", head).outcome,
            state::complete);
  EXPECT_EQ(describe(head), "GET /y 1.1 url=||/y|/y| host=b cl=0");
}

}  // namespace
}  // namespace rp::http
