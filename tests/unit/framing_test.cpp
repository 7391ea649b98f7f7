#include "server/http1_framing.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace rp::server {
namespace {

using header_lines = std::vector<std::pair<std::string, std::string>>;

// The head with the Date value replaced by "D", after checking that it is an IMF-fixdate.
std::string with_date_masked(std::string head) {
  const std::string marker = "\r\nDate: ";
  std::size_t start = head.find(marker);
  if (start == std::string::npos) return head;
  start += marker.size();
  std::size_t end = head.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  EXPECT_EQ(value.size(), 29u) << value;
  EXPECT_EQ(value.substr(3, 2), ", ") << value;
  EXPECT_TRUE(value.ends_with(" GMT")) << value;
  return head.replace(start, end - start, "D");
}

struct framing_case {
  std::string name;
  header_lines handler_header;
  framing_input in;
  std::string expected_head;  // Date value written as "D"
  bool chunking;
  bool close_after_reply;
  std::int64_t content_length;
};

void check_cases(const std::vector<framing_case>& cases) {
  for (const framing_case& c : cases) {
    SCOPED_TRACE(c.name);
    http::header_map header;
    for (const auto& [name, value] : c.handler_header)
      header.add(name, value);
    std::string head;
    framing out = frame_answer(header, c.in, head);
    EXPECT_EQ(with_date_masked(head), c.expected_head);
    EXPECT_EQ(out.chunking, c.chunking);
    EXPECT_EQ(out.close_after_reply, c.close_after_reply);
    EXPECT_EQ(out.content_length, c.content_length);
  }
}

const std::string held(2048, 'a');

TEST(Framing, FinishedAnswerGetsLengthDateAndSniffedType) {
  check_cases({
      {"handler lines sorted before the added ones",
       {{"x-b", "2"}, {"A", "1"}},
       {.method = "GET", .handler_done = true, .first_body = "hello"},
       "HTTP/1.1 200 OK\r\nA: 1\r\nX-B: 2\r\nDate: D\r\nContent-Length: 5\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       false,
       false,
       5},
      {"line breaks inside a value go out as blanks",
       {{"X-A", " a\r\nb\nc\rd "}},
       {.method = "GET", .handler_done = true, .first_body = ""},
       "HTTP/1.1 200 OK\r\nX-A: a  b c d\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       false,
       false,
       0},
      {"empty finished answer has length zero and no type",
       {},
       {.method = "GET", .handler_done = true, .first_body = ""},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       false,
       false,
       0},
      {"handler Date kept and none added",
       {{"X-A", "1"}, {"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       {.method = "GET", .handler_done = true, .first_body = "<html>"},
       "HTTP/1.1 200 OK\r\nDate: D\r\nX-A: 1\r\nContent-Length: 6\r\n"
       "Content-Type: text/html; charset=utf-8\r\n\r\n",
       false,
       false,
       6},
      {"handler Content-Length kept, none added",
       {{"Content-Length", "10"}},
       {.method = "GET", .first_body = "hello", .declared_length = 10},
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: D\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       false,
       false,
       10},
  });
}

TEST(Framing, StatusLineAppendsTheReasonOrTheCode) {
  struct {
    int proto_minor;
    int status;
    std::string line;
  } cases[] = {
      {1, 200, "HTTP/1.1 200 OK\r\n"},
      {0, 404, "HTTP/1.0 404 Not Found\r\n"},
      {1, 599, "HTTP/1.1 599 status code 599\r\n"},
  };
  for (const auto& c : cases) {
    std::string out = "earlier output";
    append_status_line(out, c.proto_minor, c.status);
    EXPECT_EQ(out, "earlier output" + c.line);
  }
}

TEST(Framing, UnfinishedAnswerIsChunkedOn11AndCloseDelimitedOn10) {
  check_cases({
      {"HTTP/1.1",
       {},
       {.method = "GET", .first_body = held},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       true,
       false,
       -1},
      {"HTTP/1.0",
       {},
       {.method = "GET", .proto_minor = 0, .request_close = true, .first_body = held},
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
       false,
       true,
       -1},
      {"HTTP/1.0 keep-alive without a length still closes",
       {},
       {.method = "GET", .proto_minor = 0, .wants_10_keep_alive = true, .first_body = held},
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
       false,
       true,
       -1},
      {"handler chunked coding is not doubled",
       {{"Transfer-Encoding", "chunked"}, {"Content-Type", "text/plain"}},
       {.method = "GET", .first_body = held},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: D\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       true,
       false,
       -1},
      {"identity coding is close-delimited and not sniffed",
       {{"Transfer-Encoding", "identity"}},
       {.method = "GET", .handler_done = true, .first_body = "hello"},
       "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\n\r\n",
       false,
       true,
       -1},
      {"announced trailer forces chunks on a finished answer",
       {{"Trailer", "X-Checksum"}},
       {.method = "GET", .handler_done = true, .first_body = "hello"},
       "HTTP/1.1 200 OK\r\nTrailer: X-Checksum\r\nDate: D\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n",
       true,
       false,
       -1},
  });
}

TEST(Framing, HeadAndBodilessStatusesSendNoBodyFraming) {
  check_cases({
      {"HEAD without body bytes",
       {},
       {.method = "HEAD", .handler_done = true, .first_body = ""},
       "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n",
       false,
       false,
       -1},
      {"HEAD with body bytes announces their length",
       {},
       {.method = "HEAD", .handler_done = true, .first_body = "hello"},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       false,
       false,
       5},
      {"unfinished HEAD is not chunked",
       {},
       {.method = "HEAD", .first_body = held},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
       false,
       false,
       -1},
  });
}

TEST(Framing, NoContentAndNotModifiedDropBodyHeaders) {
  struct bodiless_case {
    std::string name;
    int status;
    std::string expected_head;
  };
  const std::vector<bodiless_case> cases = {
      {"204 keeps Content-Type", 204,
       "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nEtag: \"x\"\r\nDate: D\r\n\r\n"},
      {"304 drops Content-Type too", 304,
       "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\nDate: D\r\n\r\n"},
  };
  for (const bodiless_case& c : cases) {
    SCOPED_TRACE(c.name);
    http::header_map header;
    header.add("Content-Type", "text/plain");
    header.add("Content-Length", "10");
    header.add("Transfer-Encoding", "chunked");
    header.add("Etag", "\"x\"");
    std::string head;
    framing out = frame_answer(
        header, {.method = "GET", .status = c.status, .handler_done = true, .first_body = ""},
        head);
    EXPECT_EQ(with_date_masked(head), c.expected_head);
    EXPECT_FALSE(out.chunking);
    EXPECT_FALSE(out.close_after_reply);
    EXPECT_FALSE(header.has("Content-Length"));
    EXPECT_FALSE(header.has("Transfer-Encoding"));
  }
}

TEST(Framing, ConnectionLineFollowsKeepAliveDecision) {
  check_cases({
      {"HTTP/1.0 keep-alive with a length",
       {},
       {.method = "GET",
        .proto_minor = 0,
        .wants_10_keep_alive = true,
        .handler_done = true,
        .first_body = "hello"},
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\n",
       false,
       false,
       5},
      {"HTTP/1.0 without keep-alive gets no Connection line",
       {},
       {.method = "GET",
        .proto_minor = 0,
        .request_close = true,
        .handler_done = true,
        .first_body = "hello"},
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       false,
       true,
       5},
      {"request close on HTTP/1.1",
       {},
       {.method = "GET", .request_close = true, .handler_done = true, .first_body = "hello"},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
       false,
       true,
       5},
      {"handler keep-alive replaced by close",
       {{"Connection", "keep-alive"}},
       {.method = "GET", .request_close = true, .handler_done = true, .first_body = "hello"},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
       false,
       true,
       5},
      {"protocol switch keeps its Connection line",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       {.method = "GET",
        .request_close = true,
        .status = 101,
        .handler_done = true,
        .first_body = ""},
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Date: D\r\n\r\n",
       false,
       true,
       -1},
  });
}

TEST(Framing, ContentEncodingOrDeclaredTypeStopsSniffing) {
  {
    SCOPED_TRACE("Content-Encoding present");
    http::header_map header;
    header.add("Content-Encoding", "gzip");
    std::string head;
    frame_answer(header, {.method = "GET", .handler_done = true, .first_body = "\x1f\x8b\x08"},
                 head);
    EXPECT_EQ(with_date_masked(head),
              "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nDate: D\r\nContent-Length: 3\r\n\r\n");
  }
  {
    SCOPED_TRACE("Content-Type declared without a value");
    http::header_map header;
    header.declare("Content-Type");
    std::string head;
    frame_answer(header, {.method = "GET", .handler_done = true, .first_body = "hi"}, head);
    EXPECT_EQ(with_date_masked(head), "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\n\r\n");
  }
}

}  // namespace
}  // namespace rp::server
