#include "http/chunked.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace rp::http {
namespace {

struct decoded {
  std::string body;
  bool done = false;
  std::string error;  // empty unless failed
  std::string trailers;
  // Input that the decoder did not take.
  std::string rest;
};

std::string describe(const header_map& trailers) {
  std::string s;
  for (const header_map::field& f : trailers.fields()) {
    s += f.name;
    for (const std::string& v : f.values)
      s += "[" + v + "]";
  }
  return s;
}

// Feeds the pieces as a connection would: bytes not yet taken stay in the buffer and more are
// appended when a step asks for them. Each step may give at most `max_data` body bytes.
decoded decode(const std::vector<std::string_view>& pieces,
               std::size_t max_data = static_cast<std::size_t>(-1)) {
  chunked_decoder decoder;
  decoded out;
  std::string buffer;
  for (std::string_view piece : pieces) {
    buffer += piece;
    if (out.done || !out.error.empty()) continue;
    for (;;) {
      chunked_decoder::step s = decoder.feed(buffer, max_data);
      EXPECT_LE(s.data.size(), max_data);
      out.body += s.data;
      buffer.erase(0, s.consumed);
      if (s.failed) {
        out.error = s.error;
        break;
      }
      if (s.done) {
        out.done = true;
        EXPECT_TRUE(decoder.done());
        break;
      }
      if (s.data.empty()) break;
    }
  }
  out.trailers = describe(decoder.trailers());
  out.rest = buffer;
  return out;
}

// Whole, cut in two at every offset, one byte at a time, and whole but taken out two body
// bytes at a time: always the same outcome.
std::vector<decoded> decode_every_way(std::string_view input) {
  std::vector<decoded> results = {decode({input}), decode({input}, 2)};
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    results.push_back(decode({input.substr(0, cut), input.substr(cut)}));
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < input.size(); ++i)
    bytes.push_back(input.substr(i, 1));
  results.push_back(decode(bytes));
  return results;
}

struct valid_case {
  const char* name;
  std::string input;
  std::string body;
  std::string trailers;
  std::string rest;
};

TEST(Chunked, DecodesBodies) {
  const valid_case cases[] = {
      {"empty body", "0\r\n\r\n", "", "", ""},
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", "", ""},
      {"LF-only lines", "5\nhello\n0\n\n", "hello", "", ""},
      {"hex sizes in both cases, leading zeros",
       "00A\r\n0123456789\r\na\r\nabcdefghij\r\n0000000000000000\r\n\r\n", "0123456789abcdefghij",
       "", ""},
      {"data holding line ends", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", "", ""},
      {"extensions ignored", "5;name=value;flag\r\nhello\r\n3 ;q=\"a b\"\r\nabc\r\n0;last\r\n\r\n",
       "helloabc", "", ""},
      {"trailers", "3\r\nabc\r\n0\r\nX-Checksum: abc\r\nx-other:  v 1 \r\nX-Checksum:\r\n\r\n",
       "abc", "X-Checksum[abc][]X-Other[v 1]", ""},
      {"next request left in the input", "1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "a", "",
       "GET / HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const decoded& d : decode_every_way(c.input)) {
      ASSERT_TRUE(d.done) << d.error;
      EXPECT_EQ(d.body, c.body);
      EXPECT_EQ(d.trailers, c.trailers);
      EXPECT_EQ(d.rest, c.rest);
    }
  }
}

struct error_case {
  const char* name;
  std::string input;
  std::string body;  // decoded before the fault
  std::string error;
};

TEST(Chunked, RejectsMalformedEncoding) {
  const error_case cases[] = {
      {"non-hex size", "x\r\n", "", "invalid chunk size"},
      {"empty size line", "\r\n", "", "invalid chunk size"},
      {"signed size", "+5\r\nhello\r\n0\r\n\r\n", "", "invalid chunk size"},
      {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", "", "invalid chunk size"},
      {"blank after size", "5 \r\nhello\r\n0\r\n\r\n", "", "invalid chunk size"},
      {"17 hex digits", "00000000000000001\r\na\r\n0\r\n\r\n", "", "chunk size too large"},
      {"size beyond int64", "8000000000000000\r\n", "", "chunk size too large"},
      {"control byte in extension", "5;a\x01\r\nhello\r\n0\r\n\r\n", "", "invalid chunk extension"},
      {"bare CR in extension", "5;a\rb\r\nhello\r\n0\r\n\r\n", "", "invalid chunk extension"},
      {"no line end after data", "5\r\nhelloX\r\n0\r\n\r\n", "hello", "malformed chunked encoding"},
      {"bare CR after data", "5\r\nhello\rX0\r\n\r\n", "hello", "malformed chunked encoding"},
      {"more data than announced", "3\r\nhello\r\n0\r\n\r\n", "hel", "malformed chunked encoding"},
      {"trailer without colon", "0\r\nX-A b\r\n\r\n", "", "invalid trailer line"},
      {"trailer with empty name", "0\r\n: b\r\n\r\n", "", "invalid trailer line"},
      {"trailer name with blank", "0\r\nX-A : b\r\n\r\n", "", "invalid trailer line"},
      {"control byte in trailer value", "0\r\nX-A: b\x7f\r\n\r\n", "", "invalid trailer line"},
      {"folded trailer", "0\r\nX-A: b\r\n c\r\n\r\n", "", "invalid trailer line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const decoded& d : decode_every_way(c.input)) {
      EXPECT_FALSE(d.done);
      EXPECT_EQ(d.body, c.body);
      EXPECT_EQ(d.error, c.error);
    }
  }
}

TEST(Chunked, StaysFailed) {
  chunked_decoder decoder;
  ASSERT_TRUE(decoder.feed("z\r\n").failed);
  chunked_decoder::step s = decoder.feed("0\r\n\r\n");
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(s.consumed, 0u);
  EXPECT_FALSE(decoder.done());
}

TEST(Chunked, LimitsSizeLine) {
  struct limit_case {
    const char* name;
    std::string input;
    std::string error;  // empty when it must decode
  };
  // Size lines of exactly 4096 bytes, CRLF included, and one byte longer.
  std::string longest = "1;" + std::string(4092, 'e') + "\r\n";
  std::string too_long = "1;" + std::string(4093, 'e') + "\r\n";
  const limit_case cases[] = {
      {"longest size line", longest + "a\r\n0\r\n\r\n", ""},
      {"size line one byte longer", too_long + "a\r\n0\r\n\r\n", "chunk size line too long"},
      {"unfinished size line at the limit", too_long.substr(0, 4096), "chunk size line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decoded d = decode({c.input});
    EXPECT_EQ(d.error, c.error);
    EXPECT_EQ(d.done, c.error.empty());
  }
}

TEST(Chunked, LimitsTrailerSection) {
  // "0\r\n", then trailer lines and the final empty line taking exactly 1 MiB.
  const std::size_t limit = 1 << 20;
  std::string line = "X: " + std::string(limit - 7, 'v') + "\r\n";
  decoded d = decode({"0\r\n" + line + "\r\n"});
  EXPECT_TRUE(d.done) << d.error;
  EXPECT_EQ(d.trailers, "X[" + std::string(limit - 7, 'v') + "]");

  line.insert(3, "v");
  d = decode({"0\r\n" + line + "\r\n"});
  EXPECT_EQ(d.error, "trailer section too large");

  // An unfinished trailer line fails once it passes the limit, not when it ends.
  d = decode({"0\r\nX: " + std::string(limit, 'v')});
  EXPECT_EQ(d.error, "trailer section too large");
}

TEST(Chunked, LimitsDistinctTrailerNames) {
  std::string trailers;
  for (int i = 0; i < 1000; ++i)
    trailers += "X-" + std::to_string(i) + ": v\r\n";
  decoded d = decode({"0\r\n" + trailers + "X-0: again\r\n\r\n"});
  EXPECT_TRUE(d.done) << d.error;

  d = decode({"0\r\n" + trailers + "X-1000: v\r\n\r\n"});
  EXPECT_EQ(d.error, "too many trailer fields");
}

}  // namespace
}  // namespace rp::http
