/*
 * Drives the streaming gzip decoder over good, truncated and corrupt input and checks its three
 * signals: the bytes it produces, its error text and at_member_end. Streams come from gzip(), and
 * decode_in_pieces feeds them in chunks while joining the output of a tiny buffer. The decoder
 * keeps its state between calls, so a test can pass one decoder to several decode_in_pieces calls
 * to go on with a stream, and takes a new decoder for an unrelated one.
 */
#include "proxy/gzip_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "tests/unit/gzip_member.h"

namespace rp::proxy {
namespace {

using test_support::gzip;

// Text that compresses, but not to almost nothing, so that the stream has many pieces.
std::string sample_text() {
  std::string text;
  // 7919 shares no factor with 1000, so the 400 numbers all differ: 0, 919, 838 and so on.
  for (int i = 0; i < 400; ++i)
    text += "line " + std::to_string(i * 7919 % 1000) + (i % 3 ? " alpha\n" : " beta gamma\n");
  return text;
}

struct decoded {
  std::string output;
  std::string error;
};

// Feeds `stream` in pieces of `piece_size` bytes, draining each into a 7-byte output span.
decoded decode_in_pieces(gzip_decoder& decoder, std::string_view stream, std::size_t piece_size) {
  decoded result;
  std::array<char, 7> out;
  while (!stream.empty()) {
    std::string_view piece = stream.substr(0, piece_size);
    stream.remove_prefix(piece.size());
    for (;;) {
      gzip_decoder::step step = decoder.decode(piece, out);
      result.output.append(out.data(), step.produced);
      piece.remove_prefix(step.consumed);
      if (!step.error.empty()) {
        result.error = step.error;
        return result;
      }
      const bool stalled = step.consumed == 0 && step.produced == 0;
      // A full output span may mean that more is waiting, so an empty piece alone does not end the
      // loop. With 14 bytes pending, two calls yield 7 each, and the third yields nothing and
      // stops as stalled.
      if (stalled || (piece.empty() && step.produced < out.size())) break;
    }
  }
  return result;
}

TEST(GzipDecoder, DecodesStreamFedInPiecesOfEverySize) {
  const std::string text = sample_text();
  const struct {
    const char* name;
    std::string stream;
    std::string expected;
  } cases[] = {
      {"one member", gzip(text), text},
      {"two members in a row", gzip("first member, ") + gzip(text), "first member, " + text},
      {"empty member", gzip(""), ""},
  };
  for (const auto& c : cases) {
    for (std::size_t size = 1; size <= c.stream.size(); ++size) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(size));
      gzip_decoder decoder;
      decoded result = decode_in_pieces(decoder, c.stream, size);
      ASSERT_EQ(result.error, "");
      ASSERT_EQ(result.output, c.expected);
      ASSERT_TRUE(decoder.at_member_end());
    }
  }
}

TEST(GzipDecoder, AtMemberEndOnlyBetweenMembers) {
  const std::string first = gzip("first");
  const std::string second = gzip("second");
  gzip_decoder decoder;
  EXPECT_EQ(decode_in_pieces(decoder, first, first.size()).output, "first");
  EXPECT_TRUE(decoder.at_member_end());
  // 12 bytes are the 10-byte gzip header and the first two bytes of deflate data, so the decoder
  // stops inside the second member.
  std::string output = decode_in_pieces(decoder, second.substr(0, 12), 12).output;
  EXPECT_FALSE(decoder.at_member_end());
  output += decode_in_pieces(decoder, second.substr(12), second.size()).output;
  EXPECT_EQ(output, "second");
  EXPECT_TRUE(decoder.at_member_end());
}

TEST(GzipDecoder, TruncatedStreamIsNotAtMemberEnd) {
  const std::string text = sample_text();
  const std::string stream = gzip(text);
  // The trailer is 8 bytes, a 4-byte checksum and a 4-byte length. Dropping size - 4 bytes leaves
  // 4 of the 10 header bytes.
  const struct {
    const char* name;
    std::size_t cut;  // bytes dropped from the end
  } cases[] = {
      {"last byte of the length missing", 1},
      {"whole trailer missing", 8},
      {"deflate data cut short", stream.size() / 2},
      {"only part of the header", stream.size() - 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gzip_decoder decoder;
    decoded result = decode_in_pieces(decoder, stream.substr(0, stream.size() - c.cut), 64);
    // Running out of input is no error to the decoder, as more could follow; at_member_end is what
    // tells a cut stream from a complete one.
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.output, text.substr(0, result.output.size()));
    EXPECT_FALSE(decoder.at_member_end());
  }
}

TEST(GzipDecoder, ReportsCorruptData) {
  const std::string good = gzip(sample_text());
  auto flipped = [&](std::size_t at) {
    std::string bad = good;
    // XOR with a nonzero value changes the byte whatever it was. Byte 2 holds the compression
    // method, so its 8 becomes 0x5d.
    bad[at] = static_cast<char>(bad[at] ^ 0x55);
    return bad;
  };
  const struct {
    const char* name;
    std::string stream;
  } cases[] = {
      {"not gzip at all", "plain text, not compressed"},
      {"wrong compression method", flipped(2)},
      {"checksum does not match", flipped(good.size() - 8)},
      {"length does not match", flipped(good.size() - 1)},
      {"garbage after a member", good + "not another member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gzip_decoder decoder;
    decoded result = decode_in_pieces(decoder, c.stream, c.stream.size());
    EXPECT_NE(result.error, "");
  }
}

}  // namespace
}  // namespace rp::proxy
