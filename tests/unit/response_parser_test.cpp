/*
 * Checks how a response head is read from a buffer that may stop at an arbitrary byte or run on
 * into the body. Valid and refused rows are fed prefix by prefix, so the outcome has to stay
 * partial until the empty line has arrived and only then turn into complete or error. A complete
 * head is flattened by describe into one string for comparison, and the consumed count marks where
 * the unread bytes begin. Separate tests cover the limits, the reuse of one head object, and how
 * status, method and header values choose the body framing.
 */
#include "proxy/response_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rp::proxy {
namespace {

using state = response_parse_result::state;

// Every field of a parsed head on one line, so that a table row states the whole result.
std::string describe(const response_head& h) {
  // The brackets make blanks and empty text visible: "HTTP/1.1 404 Not  Found " shows as [Not
  // Found ], and an absent reason as [].
  std::string s = std::to_string(h.proto_major) + "." + std::to_string(h.proto_minor) + " " +
                  std::to_string(h.status) + " [" + h.reason + "]";
  // Always printed, with -1 standing for no usable length, so that it differs from a real length
  // of 0. The flags after it appear only when set.
  s += " cl=" + std::to_string(h.content_length);
  if (h.chunked) s += " chunked";
  if (h.close) s += " close";
  if (!h.trailer_names.empty()) {
    s += " trailers=";
    for (const std::string& name : h.trailer_names)
      s += name + ";";
  }
  // Fields are printed in the map's own order, which the rows expect to be that of first
  // appearance: a later SET-COOKIE line joins the first Set-Cookie, ahead of Content-Type.
  for (const http::header_map::field& f : h.headers.fields()) {
    s += " " + f.name;
    for (const std::string& v : f.values)
      s += "[" + v + "]";
  }
  return s;
}

// The head must end exactly at its empty line, because its size is taken as the expected consumed
// count. Body bytes belong in the last member.
struct valid_case {
  const char* name;
  std::string head;
  std::string expected;
  // Bytes that follow the head in the input (a body or the next answer).
  std::string after = {};
};

// The input whole and cut at every offset, each prefix parsed afresh and also resumed from the
// previous prefix's `scanned`: partial until the head is complete, then the same result.
void expect_parses(const valid_case& c) {
  // Kept in a named string because every prefix below is a view into it.
  std::string input = c.head + c.after;
  // Carries the scan position from one partial result to the next, as a reader would do between
  // two reads from a socket.
  std::size_t scan_from = 0;
  // Runs from the empty prefix up to and including the whole input. For "HTTP/1.1 200 OK\r\n\r\n",
  // which has 19 bytes, cuts 0 to 18 must be partial and cut 19 complete.
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::string_view prefix = std::string_view(input).substr(0, cut);
    // New objects for each cut, so a value left from an earlier parse cannot hide a field that was
    // not set.
    response_head fresh, resumed;
    response_parse_result r = parse_response_head(prefix, fresh);
    response_parse_result again = parse_response_head(prefix, resumed, scan_from);
    ASSERT_EQ(again.outcome, r.outcome) << again.error;
    if (cut < c.head.size()) {
      ASSERT_EQ(r.outcome, state::partial) << r.error;
      // A position past the cut would make the next call skip bytes that had not arrived yet, and
      // the end of the head could be missed.
      ASSERT_LE(again.scanned, cut);
      scan_from = again.scanned;
      continue;
    }
    // Cuts that reach into the following bytes land here too. They all resume from the last
    // partial position, and consumed has to stay at the head's size however much follows.
    ASSERT_EQ(r.outcome, state::complete) << r.error;
    EXPECT_EQ(r.consumed, c.head.size());
    EXPECT_EQ(again.consumed, c.head.size());
    ASSERT_EQ(describe(fresh), c.expected);
    ASSERT_EQ(describe(resumed), c.expected);
  }
}

// A failed ASSERT leaves expect_parses alone, not this loop, so the remaining rows still run and
// the trace names the one that failed.
void expect_all_parse(const std::vector<valid_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_parses(c);
  }
}

TEST(ResponseParser, ParsesStatusLine) {
  // Just one blank after the code is taken as the separator; what follows is kept, including a tab
  // or a trailing blank. A lone LF ends a line as well as CRLF does, even when both occur in one
  // head.
  expect_all_parse({
      {"plain", "HTTP/1.1 200 OK\r\n\r\n", "1.1 200 [OK] cl=-1"},
      {"reason with inner blanks", "HTTP/1.1 404 Not  Found \r\n\r\n",
       "1.1 404 [Not  Found ] cl=-1"},
      {"empty reason after a blank", "HTTP/1.1 204 \r\n\r\n", "1.1 204 [] cl=-1"},
      {"no blank before an absent reason", "HTTP/1.1 204\r\n\r\n", "1.1 204 [] cl=-1"},
      {"tab and bytes above ASCII in reason", "HTTP/1.1 200 \tcaf\xc3\xa9\r\n\r\n",
       "1.1 200 [\tcaf\xc3\xa9] cl=-1"},
      {"code without a standard phrase", "HTTP/1.1 599 Odd\r\n\r\n", "1.1 599 [Odd] cl=-1"},
      {"largest code", "HTTP/1.1 999 X\r\n\r\n", "1.1 999 [X] cl=-1"},
      {"later minor version", "HTTP/1.9 200 OK\r\n\r\n", "1.9 200 [OK] cl=-1"},
      {"HTTP/1.0 closes by default", "HTTP/1.0 200 OK\r\n\r\n", "1.0 200 [OK] cl=-1 close"},
      {"LF-only lines", "HTTP/1.1 200 OK\nX-A: 1\n\n", "1.1 200 [OK] cl=-1 X-A[1]"},
      {"CRLF and LF mixed", "HTTP/1.1 200 OK\nX-A: 1\r\n\n", "1.1 200 [OK] cl=-1 X-A[1]"},
  });
}

TEST(ResponseParser, ParsesHeaderFields) {
  // Folded pieces are trimmed and the empty ones add nothing: "a", "  b ", a lone tab and a tab
  // with "c" give "a b c", with no double blank where the empty piece stood. A fold after an empty
  // value gives "b" without a leading blank.
  expect_all_parse({
      {"names canonical, lines of one name gathered in order",
       "HTTP/1.1 200 OK\r\nset-cookie: a=1\r\ncontent-TYPE: text/plain\r\nSET-COOKIE: b=2\r\n"
       "Set-Cookie: c=3\r\n\r\n",
       "1.1 200 [OK] cl=-1 Set-Cookie[a=1][b=2][c=3] Content-Type[text/plain]"},
      {"values trimmed, inner blanks and tabs kept",
       "HTTP/1.1 200 OK\r\nX-A: \t a \t b \t\r\nX-Empty:   \r\n\r\n",
       "1.1 200 [OK] cl=-1 X-A[a \t b] X-Empty[]"},
      {"obs-fold joined with one blank",
       "HTTP/1.1 200 OK\r\nX-Long: a\r\n  b \r\n\t\r\n\tc\r\nX-B: d\r\n\r\n",
       "1.1 200 [OK] cl=-1 X-Long[a b c] X-B[d]"},
      {"obs-fold after an empty value", "HTTP/1.1 200 OK\r\nX-A:\r\n b\r\n\r\n",
       "1.1 200 [OK] cl=-1 X-A[b]"},
      {"body left unread", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       "1.1 200 [OK] cl=5 Content-Length[5]", "hello"},
      {"next answer left unread", "HTTP/1.1 204 No Content\r\n\r\n", "1.1 204 [No Content] cl=-1",
       "HTTP/1.1 200 OK\r\n\r\n"},
      {"body that looks like an empty line left unread", "HTTP/1.1 200 OK\n\n",
       "1.1 200 [OK] cl=-1", "\r\n\r\n"},
  });
}

TEST(ResponseParser, DecidesFramingConnectionAndTrailers) {
  // With chunked the length is not even checked, so "x" passes, and both framing fields leave the
  // map. Without it, lines of 7 and " 7 " are equal once trimmed and become one. Connection is
  // compared by whole tokens across all its lines, so "closed" does not count as close. Trailer
  // names are made canonical before duplicates are dropped: x-checksum and X-CHECKSUM give one
  // X-Checksum, while the Trailer field itself keeps its lines.
  expect_all_parse({
      {"equal Content-Length lines collapse",
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\ncontent-length:  7 \r\n\r\n",
       "1.1 200 [OK] cl=7 Content-Length[7]"},
      {"largest Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n",
       "1.1 200 [OK] cl=9223372036854775807 Content-Length[9223372036854775807]"},
      {"chunked drops Content-Length and Transfer-Encoding",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: Chunked\r\nX-A: 1\r\n\r\n",
       "1.1 200 [OK] cl=-1 chunked X-A[1]"},
      {"chunked wins over a bad Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "1.1 200 [OK] cl=-1 chunked"},
      {"chunked on HTTP/1.0 closes even with keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
       "1.0 200 [OK] cl=-1 chunked close Connection[keep-alive]"},
      {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n\r\n",
       "1.0 200 [OK] cl=-1 Connection[Keep-Alive]"},
      {"close token in a later Connection line",
       "HTTP/1.1 200 OK\r\nConnection: upgrade\r\nConnection: foo, CLOSE\r\n\r\n",
       "1.1 200 [OK] cl=-1 close Connection[upgrade][foo, CLOSE]"},
      {"close as part of another token", "HTTP/1.1 200 OK\r\nConnection: closed, x-close\r\n\r\n",
       "1.1 200 [OK] cl=-1 Connection[closed, x-close]"},
      {"trailer names split, trimmed, canonical, each once",
       "HTTP/1.1 200 OK\r\nTrailer: x-checksum, ,\tX-Other \r\nTrailer: X-CHECKSUM,x-third,\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "1.1 200 [OK] cl=-1 chunked trailers=X-Checksum;X-Other;X-Third; "
       "Trailer[x-checksum, ,\tX-Other][X-CHECKSUM,x-third,]"},
  });
}

// The input must end with the empty line that completes the head, since every shorter prefix is
// expected to be partial and the full one to fail.
struct error_case {
  const char* name;
  std::string input;
  std::string error;
};

// Errors show only once the head is complete; before that the input is partial.
void expect_refused(const error_case& c) {
  for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    response_head head;
    response_parse_result r = parse_response_head(std::string_view(c.input).substr(0, cut), head);
    if (cut < c.input.size()) {
      ASSERT_EQ(r.outcome, state::partial) << r.error;
      continue;
    }
    ASSERT_EQ(r.outcome, state::error);
    EXPECT_EQ(r.error, c.error);
    // An error consumes nothing, so the count cannot be used to step over a refused head.
    EXPECT_EQ(r.consumed, 0u);
  }
}

void expect_all_refused(const std::vector<error_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c);
  }
}

TEST(ResponseParser, RejectsMalformedStatusLines) {
  // A bad code is quoted alone, other faults with the whole line. Two blanks after the version
  // leave an empty code between them. Quoting stops at 256 bytes: the long line has 8 + 1000, so
  // the 8 of "HTTP/1.1" and 248 of the "x" appear, followed by dots outside the quotes.
  expect_all_refused({
      {"empty first line", "\r\n\r\n", "malformed HTTP response \"\""},
      {"no blank", "HTTP/1.1\r\n\r\n", "malformed HTTP response \"HTTP/1.1\""},
      {"lower-case protocol", "http/1.1 200 OK\r\n\r\n",
       "malformed HTTP response \"http/1.1 200 OK\""},
      {"another protocol", "ICY 200 OK\r\n\r\n", "malformed HTTP response \"ICY 200 OK\""},
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\n\r\n", "malformed HTTP response \"HTTP/2.0 200 OK\""},
      {"no minor version", "HTTP/1 200 OK\r\n\r\n", "malformed HTTP response \"HTTP/1 200 OK\""},
      {"two-digit minor", "HTTP/1.10 200 OK\r\n\r\n",
       "malformed HTTP response \"HTTP/1.10 200 OK\""},
      {"control byte in reason", "HTTP/1.1 200 O\x01K\r\n\r\n",
       "malformed HTTP response \"HTTP/1.1 200 O\\x01K\""},
      {"bare CR in status line", "HTTP/1.1 200 O\rK\r\n\r\n",
       "malformed HTTP response \"HTTP/1.1 200 O\\rK\""},
      {"long line quoted in part", "HTTP/1.1" + std::string(1000, 'x') + "\r\n\r\n",
       "malformed HTTP response \"HTTP/1.1" + std::string(248, 'x') + "\"..."},
      {"two-digit code", "HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP status code \"20\""},
      {"four-digit code", "HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status code \"2000\""},
      {"code below 100", "HTTP/1.1 099 OK\r\n\r\n", "malformed HTTP status code \"099\""},
      {"signed code", "HTTP/1.1 -20\r\n\r\n", "malformed HTTP status code \"-20\""},
      {"letters in code", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\""},
      {"empty code", "HTTP/1.1  200 OK\r\n\r\n", "malformed HTTP status code \"\""},
  });
}

TEST(ResponseParser, RejectsMalformedHeaderFields) {
  expect_all_refused({
      {"first line folded", "HTTP/1.1 200 OK\r\n X-A: 1\r\n\r\n",
       "malformed HTTP response header \" X-A: 1\""},
      {"no colon", "HTTP/1.1 200 OK\r\nX-A 1\r\n\r\n", "malformed HTTP response header \"X-A 1\""},
      {"blank before colon", "HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\n",
       "malformed HTTP response header \"Content-Length : 1\""},
      {"empty name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", "malformed HTTP response header \": v\""},
      {"name not a token", "HTTP/1.1 200 OK\r\nX(y): v\r\n\r\n",
       "malformed HTTP response header \"X(y): v\""},
      {"bare CR in value", "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n",
       "malformed HTTP response header \"X: a\\rb\""},
      {"NUL in value", "HTTP/1.1 200 OK\r\nX: a" + std::string(1, '\0') + "\r\n\r\n",
       "malformed HTTP response header \"X: a\\x00\""},
      {"DEL in value", "HTTP/1.1 200 OK\r\nX: a\x7f\r\n\r\n",
       "malformed HTTP response header \"X: a\\u007f\""},
      {"control byte in a folded line", "HTTP/1.1 200 OK\r\nX: a\r\n b\x02\r\n\r\n",
       "malformed HTTP response header \" b\\x02\""},
  });
}

TEST(ResponseParser, RejectsBadFraming) {
  // Just one coding is accepted, "chunked" on its own; even two equal lines are refused, joined by
  // a comma in the message. A length must be digits alone, so the list "1, 1" fails although two
  // separate equal lines are merged. 9223372036854775808 is one more than an int64 can hold.
  expect_all_refused({
      {"gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       "unsupported transfer encoding: \"gzip\""},
      {"gzip before chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "unsupported transfer encoding: \"gzip, chunked\""},
      {"identity", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n",
       "unsupported transfer encoding: \"identity\""},
      {"empty coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n\r\n",
       "unsupported transfer encoding: \"\""},
      {"two Transfer-Encoding lines",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "unsupported transfer encoding: \"chunked, chunked\""},
      {"unequal Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "conflicting Content-Length values \"1\" and \"2\""},
      {"list in Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 1, 1\r\n\r\n",
       "bad Content-Length \"1, 1\""},
      {"signed Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\n",
       "bad Content-Length \"+1\""},
      {"negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "bad Content-Length \"-1\""},
      {"empty Content-Length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
       "bad Content-Length \"\""},
      {"Content-Length beyond int64",
       "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
       "bad Content-Length \"9223372036854775808\""},
  });
}

// The client reads interim answers one by one from the same bytes until the final one.
TEST(ResponseParser, ParsesInterimAnswersOneAtATime) {
  const std::string input =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  std::string_view rest = input;
  std::string seen;
  response_head head;
  do {
    response_parse_result r = parse_response_head(rest, head);
    // Leaving the test here also keeps the loop finite: an outcome other than complete need not
    // consume anything, and the same bytes would be parsed again.
    ASSERT_EQ(r.outcome, state::complete) << r.error;
    // Moves the view to the next answer. After the final one it is left at the body, which is why
    // "hi" remains at the end.
    rest.remove_prefix(r.consumed);
    seen += describe(head) + "|";
  } while (is_interim(head.status));
  EXPECT_EQ(seen,
            "1.1 100 [Continue] cl=-1|"
            "1.1 103 [Early Hints] cl=-1 Link[</a.css>; rel=preload]|"
            "1.1 200 [OK] cl=2 Content-Length[2]|");
  EXPECT_EQ(rest, "hi");
}

// "HTTP/1.1 200 OK\r\nX: aaa...\r\n\r\n" of exactly `size` bytes.
std::string head_of_size(std::size_t size) {
  // The start takes 20 bytes and the closing CRLF pairs 4, so a size of 30 gets six "a". The size
  // must be at least 24; below that the unsigned subtraction wraps round to a huge count.
  std::string head = "HTTP/1.1 200 OK\r\nX: ";
  head.append(size - head.size() - 4, 'a');
  return head + "\r\n\r\n";
}

TEST(ResponseParser, LimitsHeadSize) {
  const std::string too_large = "upstream response head exceeded 10485760 bytes; aborted";
  response_head head;
  std::string largest = head_of_size(max_response_head_bytes);
  // The limit applies to the head, not to the buffer: four body bytes push the input past it and
  // the parse still completes.
  response_parse_result r = parse_response_head(largest + "body", head);
  ASSERT_EQ(r.outcome, state::complete) << r.error;
  EXPECT_EQ(r.consumed, max_response_head_bytes);

  // One byte over is refused even though the end of the head is already in the buffer.
  r = parse_response_head(head_of_size(max_response_head_bytes + 1), head);
  EXPECT_EQ(r.outcome, state::error);
  EXPECT_EQ(r.error, too_large);

  // Drops the final LF, which leaves an unfinished head one byte below the limit.
  std::string endless = largest.substr(0, max_response_head_bytes - 1);
  std::string_view ends = "\r\n\r\n";
  ASSERT_TRUE(endless.find(ends) == std::string::npos);
  r = parse_response_head(endless, head);
  EXPECT_EQ(r.outcome, state::partial);
  // The added "a" fills the buffer to the limit without an end in sight. A head that ended later
  // would be too large in every case, so the error comes now and not after more bytes.
  r = parse_response_head(endless + "a", head, r.scanned);
  EXPECT_EQ(r.outcome, state::error);
  EXPECT_EQ(r.error, too_large);
}

// A head with `names` distinct names, then `repeats` more lines of the first name.
std::string head_with_names(int names, int repeats) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < names; ++i)
    head += "X-" + std::to_string(i) + ": v\r\n";
  // The repeats use a lower-case name, so they count as X-0 only if names are compared without
  // regard to case. They need at least one distinct name before them to be repeats at all.
  for (int i = 0; i < repeats; ++i)
    head += "x-0: w\r\n";
  return head + "\r\n";
}

TEST(ResponseParser, LimitsDistinctHeaderNames) {
  response_head head;
  // 6000 lines pass because the limit counts names and not lines. X-0 ends up with its first value
  // and 5000 more, hence the 5001 below.
  response_parse_result r = parse_response_head(head_with_names(1000, 5000), head);
  ASSERT_EQ(r.outcome, state::complete) << r.error;
  EXPECT_EQ(head.headers.fields().size(), 1000u);
  EXPECT_EQ(head.headers.values("X-0").size(), 5001u);
  EXPECT_EQ(head.headers.values("X-0").back(), "w");

  r = parse_response_head(head_with_names(1001, 0), head);
  EXPECT_EQ(r.outcome, state::error);
  EXPECT_EQ(r.error, "upstream response has more than 1000 header names");
}

TEST(ResponseParser, ReplacesHeadOnlyWhenComplete) {
  response_head head;
  // This answer sets chunked, close and a trailer name, all of them away from their defaults, so
  // that leftovers would show up after the last parse.
  ASSERT_EQ(parse_response_head("HTTP/1.0 200 OK\r\nTrailer: X-A\r\nTransfer-Encoding: chunked\r\n"
                                "\r\n",
                                head)
                .outcome,
            state::complete);
  const std::string first = describe(head);
  // Neither an unfinished head nor a refused one may touch the earlier result; the second already
  // has a valid version when its code fails.
  EXPECT_EQ(parse_response_head("HTTP/1.1 204 No", head).outcome, state::partial);
  EXPECT_EQ(parse_response_head("HTTP/1.1 2 No\r\n\r\n", head).outcome, state::error);
  EXPECT_EQ(describe(head), first);

  // The same object is filled again by an answer without those settings, and the text must show
  // none of them.
  ASSERT_EQ(parse_response_head("HTTP/1.1 204 No Content\r\n\r\n", head).outcome, state::complete);
  EXPECT_EQ(describe(head), "1.1 204 [No Content] cl=-1");
}

TEST(ResponseParser, ClassifiesStatuses) {
  struct status_case {
    int status;
    bool interim;
    bool body_on_get;
  };
  // 101 is not interim although it is below 200, since the connection changes protocol after it
  // and no further HTTP answer follows. 205 counts as having a body, unlike 204 and 304.
  const status_case cases[] = {
      {100, true, false},  {101, false, false}, {102, true, false},  {103, true, false},
      {199, true, false},  {200, false, true},  {204, false, false}, {205, false, true},
      {304, false, false}, {404, false, true},  {999, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(is_interim(c.status), c.interim);
    EXPECT_EQ(body_expected(c.status, "GET"), c.body_on_get);
    // HEAD overrides the status: an answer to it has no body even with 200.
    EXPECT_FALSE(body_expected(c.status, "HEAD"));
  }
}

TEST(ResponseParser, ChoosesBodyFraming) {
  struct framing_case {
    const char* name;
    int status;
    const char* method;
    std::int64_t content_length;
    bool chunked;
    body_framing expected;
  };
  // Status and method come first: HEAD, 101, 204 and 304 give none whatever the headers say,
  // because waiting for the 5 announced bytes would stall. After that a length of 0 still means
  // length framing, while -1 without chunked means reading until the connection closes.
  const framing_case cases[] = {
      {"length", 200, "GET", 5, false, body_framing::length},
      {"empty length", 200, "POST", 0, false, body_framing::length},
      {"chunked", 200, "GET", -1, true, body_framing::chunked},
      {"neither", 200, "GET", -1, false, body_framing::until_close},
      {"neither on an error status", 500, "DELETE", -1, false, body_framing::until_close},
      {"HEAD with length", 200, "HEAD", 5, false, body_framing::none},
      {"HEAD chunked", 200, "HEAD", -1, true, body_framing::none},
      {"not modified with length", 304, "GET", 5, false, body_framing::none},
      {"no content", 204, "GET", -1, false, body_framing::none},
      {"switching protocols", 101, "GET", -1, false, body_framing::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by hand instead of parsed, so a row can set exactly the three members that vary and
    // leave the rest at their defaults.
    response_head head;
    head.status = c.status;
    head.content_length = c.content_length;
    head.chunked = c.chunked;
    EXPECT_EQ(response_framing(head, c.method), c.expected);
  }
}

}  // namespace
}  // namespace rp::proxy
