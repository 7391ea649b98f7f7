/*
 * Checks the decoder of chunked bodies: what it accepts, what it refuses and with which message,
 * and its size limits. decode() plays the connection, feeding a buffer to one decoder until it
 * finishes, fails or asks for more. decode_every_way() repeats that with the input split
 * differently, so most tables also prove that the result does not depend on how the bytes arrive.
 * The tests for limits run each input once.
 */
#include "http/chunked.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace rp::http {
namespace {

// The result of one run. Neither done nor an error means the decoder was still waiting for input.
struct decoded {
  std::string body;
  bool done = false;
  std::string error;  // empty unless failed
  std::string trailers;
  // Input that the decoder did not take.
  std::string rest;
};

// Writes trailers as name and bracketed values, so that repeated fields and empty values stay
// visible: "X-Checksum[abc][]" is one name with two values, the second empty.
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
  // One decoder serves all pieces, since it has to remember between steps where in the body it
  // stands.
  chunked_decoder decoder;
  decoded out;
  std::string buffer;
  for (std::string_view piece : pieces) {
    buffer += piece;
    // Later pieces are still added to the buffer after the end, so that `rest` holds everything
    // the decoder left alone.
    if (out.done || !out.error.empty()) continue;
    for (;;) {
      chunked_decoder::step s = decoder.feed(buffer, max_data);
      EXPECT_LE(s.data.size(), max_data);
      // Copying the data out before the erase keeps this right even if a step's data is a view
      // into the buffer.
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
      // A step without data that is neither done nor failed needs more input. A step with data may
      // have stopped at max_data, so the same buffer is fed again.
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
  // Both ends are included, so an empty piece comes first once and last once; feeding nothing must
  // change nothing. An input of 5 bytes gives 6 cuts and, with the other three ways, 9 runs.
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    results.push_back(decode({input.substr(0, cut), input.substr(cut)}));
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < input.size(); ++i)
    bytes.push_back(input.substr(i, 1));
  results.push_back(decode(bytes));
  return results;
}

// The trailers are in the form describe() writes.
struct valid_case {
  const char* name;
  std::string input;
  std::string body;
  std::string trailers;
  std::string rest;
};

TEST(Chunked, DecodesBodies) {
  // Trailer names come out in canonical case, so "x-other" is expected as "X-Other", and values
  // lose the blanks around them. The sixteen zeros are still a valid last chunk, being within the
  // limit on digits.
  const valid_case cases[] = {
      {"empty body", "0\r\n\r\n", "", "", ""},
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", "", ""},
      {"hex sizes in both cases, leading zeros",
       "00A\r\n0123456789\r\na\r\nabcdefghij\r\n0000000000000000\r\n\r\n", "0123456789abcdefghij",
       "", ""},
      {"data holding line ends", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", "", ""},
      {"data holding bare CR and LF", "3\r\n\r\n\n\r\n0\r\n\r\n", "\r\n\n", "", ""},
      {"extensions ignored", "5;name=value;flag\r\nhello\r\n3 ;q=\"a b\"\r\nabc\r\n0;last\r\n\r\n",
       "helloabc", "", ""},
      {"blanks where the grammar has BWS", "5 \t; a \t= b\t;c\r\nhello\r\n0\r\n\r\n", "hello", "",
       ""},
      {"quoted values with escapes and bytes above ASCII",
       "1;a=\"\"\r\nx\r\n1;b=\"\\\"; \\\\\t\xe9\x80\"\r\ny\r\n0\r\n\r\n", "xy", "", ""},
      {"trailers", "3\r\nabc\r\n0\r\nX-Checksum: abc\r\nx-other:  v 1 \r\nX-Checksum:\r\n\r\n",
       "abc", "X-Checksum[abc][]X-Other[v 1]", ""},
      {"trailer value keeps bytes above ASCII, loses only blanks and tabs",
       "0\r\nX-A: \t\xa0v\x85\xff \t\r\n\r\n", "", "X-A[\xa0v\x85\xff]", ""},
      {"next request left in the input", "1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "a", "",
       "GET / HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const decoded& d : decode_every_way(c.input)) {
      // The decoder's message is printed on failure, since it tells why a valid body was refused.
      ASSERT_TRUE(d.done) << d.error;
      EXPECT_EQ(d.body, c.body);
      EXPECT_EQ(d.trailers, c.trailers);
      // What follows the final empty line belongs to the next request, so the decoder must not
      // take a byte of it.
      EXPECT_EQ(d.rest, c.rest);
    }
  }
}

struct error_case {
  const char* name;
  std::string input;
  // Chunks before the fault are still delivered, so a caller has seen these bytes by the time the
  // error comes.
  std::string body;  // decoded before the fault
  std::string error;
};

// Expects the same message and the same body bytes for each way of splitting the input, so a fault
// may not be reported differently because a line arrived in parts.
void expect_refused(const error_case& c) {
  SCOPED_TRACE(c.name);
  for (const decoded& d : decode_every_way(c.input)) {
    EXPECT_FALSE(d.done);
    EXPECT_EQ(d.body, c.body);
    EXPECT_EQ(d.error, c.error);
  }
}

constexpr const char* bad_size = "invalid chunk size";
constexpr const char* bad_extension = "invalid chunk extension";
constexpr const char* bad_trailer = "invalid trailer line";

TEST(Chunked, RejectsMalformedSizes) {
  // A blank after the size is refused at the line's end, though it is accepted before a semicolon.
  // Digits are limited by count as well as by value: seventeen of them fail even when they spell
  // 1, and 8000000000000000 is one more than the largest int64.
  const error_case cases[] = {
      {"non-hex size", "x\r\n", "", bad_size},
      {"empty size line", "\r\n", "", bad_size},
      {"extension without size", ";a\r\n", "", bad_size},
      {"signed size", "+5\r\nhello\r\n0\r\n\r\n", "", bad_size},
      {"negative size", "-5\r\nhello\r\n0\r\n\r\n", "", bad_size},
      {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", "", bad_size},
      {"digit separator", "1_0\r\n", "", bad_size},
      {"non-ASCII digit", "\xd9\xa5\r\nhello\r\n0\r\n\r\n", "", bad_size},
      {"blank before size", " 5\r\nhello\r\n0\r\n\r\n", "", bad_size},
      {"blank after size", "5 \r\nhello\r\n0\r\n\r\n", "", bad_size},
      {"tab after size", "5\t\r\nhello\r\n0\r\n\r\n", "", bad_size},
      {"two sizes", "5 5\r\nhello\r\n0\r\n\r\n", "", bad_size},
      {"17 hex digits", "00000000000000001\r\na\r\n0\r\n\r\n", "", "chunk size too large"},
      {"size beyond int64", "8000000000000000\r\n", "", "chunk size too large"},
      {"largest 16-digit size", "ffffffffffffffff\r\n", "", "chunk size too large"},
  };
  for (const auto& c : cases)
    expect_refused(c);
}

TEST(Chunked, RejectsMalformedExtensions) {
  // Blanks are accepted around ";" and "=" but not at the end of the line. Bytes above ASCII pass
  // inside quotes and nowhere else, and a backslash cannot bring in a control byte.
  const error_case cases[] = {
      {"empty extension", "5;\r\nhello\r\n0\r\n\r\n", "", bad_extension},
      {"two semicolons", "5;;a\r\nhello\r\n0\r\n\r\n", "", bad_extension},
      {"blank after name at line end", "5;a \r\nhello\r\n0\r\n\r\n", "", bad_extension},
      {"blank after value at line end", "5;a=b\t\r\nhello\r\n0\r\n\r\n", "", bad_extension},
      {"blank inside name", "5;a b\r\nhello\r\n0\r\n\r\n", "", bad_extension},
      {"separator in name", "5;a,b\r\nhello\r\n0\r\n\r\n", "", bad_extension},
      {"no name before value", "5;=b\r\nhello\r\n0\r\n\r\n", "", bad_extension},
      {"empty value", "5;a=\r\nhello\r\n0\r\n\r\n", "", bad_extension},
      {"two values", "5;a=b=c\r\nhello\r\n0\r\n\r\n", "", bad_extension},
      {"quote inside token value", "5;a=b\"c\"\r\nhello\r\n0\r\n\r\n", "", bad_extension},
      {"unclosed quoted value", "5;a=\"b\r\nhello\r\n0\r\n\r\n", "", bad_extension},
      {"escape at the end of an unclosed value", "5;a=\"b\\\r\nhello\r\n0\r\n\r\n", "",
       bad_extension},
      {"control byte in quoted value", "5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n", "", bad_extension},
      {"escaped control byte", "5;a=\"\\\x01\"\r\nhello\r\n0\r\n\r\n", "", bad_extension},
      {"DEL in quoted value", "5;a=\"\x7f\"\r\nhello\r\n0\r\n\r\n", "", bad_extension},
      {"control byte in name", "5;a\x01\r\nhello\r\n0\r\n\r\n", "", bad_extension},
      {"bytes above ASCII outside quotes", "5;a=\xe9\r\nhello\r\n0\r\n\r\n", "", bad_extension},
  };
  for (const auto& c : cases)
    expect_refused(c);
}

TEST(Chunked, RejectsLineEndsOtherThanCrlf) {
  // A bare LF in a size line has a message of its own, whereas a bare CR counts as a bad byte of
  // the size or extension it stands in.
  constexpr const char* bare_lf = "chunk size line not ended by CRLF";
  constexpr const char* no_crlf_after_data = "chunk data not followed by CRLF";
  // Reading a lone LF or CR as a line end would let two programs on the same connection disagree
  // about where a body stops. In "more data than announced", the size of 3 wins: "hel" is
  // delivered and the next "l" stands where CR must be.
  const error_case cases[] = {
      {"LF-only size line", "5\nhello\r\n0\r\n\r\n", "", bare_lf},
      {"LF-only last chunk", "5\r\nhello\r\n0\n\r\n", "hello", bare_lf},
      {"bare LF in extension", "5;a\nb\r\nhello\r\n0\r\n\r\n", "", bare_lf},
      {"bare LF in quoted extension", "5;a=\"\n\"\r\nhello\r\n0\r\n\r\n", "", bare_lf},
      {"LF CR ending a size line", "5\n\rhello\r\n0\r\n\r\n", "", bare_lf},
      {"bare CR after size", "5\rhello\r\n0\r\n\r\n", "", bad_size},
      {"CR CR LF after size", "5\r\r\nhello\r\n0\r\n\r\n", "", bad_size},
      {"bare CR in extension", "5;a\rb\r\nhello\r\n0\r\n\r\n", "", bad_extension},
      {"bare CR in quoted extension", "5;a=\"\r\"\r\nhello\r\n0\r\n\r\n", "", bad_extension},
      {"LF-only after data", "5\r\nhello\n0\r\n\r\n", "hello", no_crlf_after_data},
      {"LF CR after data", "5\r\nhello\n\r0\r\n\r\n", "hello", no_crlf_after_data},
      {"bare CR after data", "5\r\nhello\rX0\r\n\r\n", "hello", no_crlf_after_data},
      {"nothing after data", "5\r\nhelloX\r\n0\r\n\r\n", "hello", no_crlf_after_data},
      {"more data than announced", "3\r\nhello\r\n0\r\n\r\n", "hel", no_crlf_after_data},
      {"LF-only end of trailers", "0\r\n\n", "", bad_trailer},
      {"LF-only trailer line", "0\r\nX-A: b\n\r\n", "", bad_trailer},
      {"bare CR in trailer value", "0\r\nX-A: b\rc\r\n\r\n", "", bad_trailer},
      {"CR CR LF ending trailers", "0\r\n\r\r\n", "", bad_trailer},
  };
  for (const auto& c : cases)
    expect_refused(c);
}

TEST(Chunked, RejectsMalformedTrailers) {
  // A continuation line that begins with a blank is refused and not joined to the value before it.
  // The NUL is added as a string of length one, because a literal would end there.
  const error_case cases[] = {
      {"trailer without colon", "0\r\nX-A b\r\n\r\n", "", bad_trailer},
      {"trailer with empty name", "0\r\n: b\r\n\r\n", "", bad_trailer},
      {"trailer name with blank", "0\r\nX-A : b\r\n\r\n", "", bad_trailer},
      {"control byte in trailer value", "0\r\nX-A: b\x7f\r\n\r\n", "", bad_trailer},
      {"NUL in trailer value", "0\r\nX-A: b" + std::string(1, '\0') + "c\r\n\r\n", "", bad_trailer},
      {"folded trailer", "0\r\nX-A: b\r\n c\r\n\r\n", "", bad_trailer},
  };
  for (const auto& c : cases)
    expect_refused(c);
}

TEST(Chunked, StaysFailed) {
  chunked_decoder decoder;
  ASSERT_TRUE(decoder.feed("z\r\n").failed);
  // A complete empty body would normally finish decoding; after a failure it is refused and
  // nothing is consumed, so a caller cannot pick up again in the middle of a broken stream.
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
  // 2 + 4093 + 2 = 4097 bytes, one over.
  std::string too_long = "1;" + std::string(4093, 'e') + "\r\n";
  // The third input is the long line without its LF: 4096 bytes and still no end in sight, so the
  // decoder must fail now and not wait for more.
  const limit_case cases[] = {
      {"longest size line", longest + "a\r\n0\r\n\r\n", ""},
      {"size line one byte longer", too_long + "a\r\n0\r\n\r\n", "chunk size line too long"},
      {"unfinished size line at the limit", too_long.substr(0, 4096), "chunk size line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decoded d = decode({c.input});
    EXPECT_EQ(d.error, c.error);
    // An empty error has to mean a finished body, so a decoder that merely waits for input fails
    // this check.
    EXPECT_EQ(d.done, c.error.empty());
  }
}

TEST(Chunked, LimitsTrailerSection) {
  // "0\r\n", then trailer lines and the final empty line taking exactly 1 MiB.
  const std::size_t limit = 1 << 20;
  // The 7 bytes are "X: " with 3, the line's CRLF with 2 and the final CRLF with 2, which makes
  // the section exactly as long as the limit.
  std::string line = "X: " + std::string(limit - 7, 'v') + "\r\n";
  decoded d = decode({"0\r\n" + line + "\r\n"});
  EXPECT_TRUE(d.done) << d.error;
  EXPECT_EQ(d.trailers, "X[" + std::string(limit - 7, 'v') + "]");

  // One more byte in the value takes the section just past the limit.
  line.insert(3, "v");
  d = decode({"0\r\n" + line + "\r\n"});
  EXPECT_EQ(d.error, "trailer section too large");

  // An unfinished trailer line fails once it passes the limit, not when it ends.
  d = decode({"0\r\nX: " + std::string(limit, 'v')});
  // No line end has arrived here, so the buffered length alone must trigger the error; otherwise a
  // sender could make the buffer grow without bound.
  EXPECT_EQ(d.error, "trailer section too large");
}

TEST(Chunked, LimitsDistinctTrailerNames) {
  std::string trailers;
  for (int i = 0; i < 1000; ++i)
    trailers += "X-" + std::to_string(i) + ": v\r\n";
  // The limit is on distinct names: a second X-0 after 1000 names adds a value to a known field
  // and is accepted.
  decoded d = decode({"0\r\n" + trailers + "X-0: again\r\n\r\n"});
  EXPECT_TRUE(d.done) << d.error;

  // X-1000 is the 1001st name, since the loop counts from 0. The section is far below the size
  // limit, so the name count is what refuses it.
  d = decode({"0\r\n" + trailers + "X-1000: v\r\n\r\n"});
  EXPECT_EQ(d.error, "too many trailer fields");
}

}  // namespace
}  // namespace rp::http
