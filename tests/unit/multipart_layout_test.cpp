#include "static/multipart_layout.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "static/byte_ranges.h"

namespace rp::static_files {
namespace {

const std::string file_bytes = "0123456789";
const std::string boundary = "b0";

// The body as a sender following the layout would write it.
std::string assemble(const multipart_layout& layout) {
  std::string body;
  for (std::size_t i = 0; i < layout.ranges().size(); ++i) {
    const byte_range& r = layout.ranges()[i];
    body += layout.part_header(i);
    body +=
        file_bytes.substr(static_cast<std::size_t>(r.first), static_cast<std::size_t>(r.length));
  }
  return body + layout.closing();
}

TEST(MultipartLayout, TwoPartsHaveTheExactFraming) {
  multipart_layout layout({{0, 5}, {5, 5}}, 10, "text/plain; charset=utf-8", boundary);
  const std::string expected =
      "--b0\r\n"
      "Content-Range: bytes 0-4/10\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "01234"
      "\r\n--b0\r\n"
      "Content-Range: bytes 5-9/10\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "56789"
      "\r\n--b0--\r\n";
  EXPECT_EQ(assemble(layout), expected);
  EXPECT_EQ(layout.content_length(), expected.size());
  EXPECT_EQ(layout.content_type(), "multipart/byteranges; boundary=b0");
}

TEST(MultipartLayout, LengthMatchesBodyForPlannedRanges) {
  const char* headers[] = {"bytes=0-4,5-9", "bytes=9-9,0-0,3-5", "bytes=-1,0-0", "bytes=0-2,1-3"};
  for (const char* header : headers) {
    SCOPED_TRACE(header);
    range_plan plan = plan_ranges(header, 10);
    ASSERT_EQ(plan.outcome, range_outcome::partial);
    multipart_layout layout(plan.ranges, 10, "image/png", boundary);
    EXPECT_EQ(layout.content_length(), assemble(layout).size());
  }
}

TEST(MultipartLayout, LengthCountsDigitsOfLargeFiles) {
  const std::int64_t size = 12'345'678'901;
  multipart_layout layout({{0, 1}, {size - 2, 2}}, size, "application/pdf", boundary);
  const std::uint64_t headers =
      layout.part_header(0).size() + layout.part_header(1).size() + layout.closing().size();
  EXPECT_EQ(layout.part_header(1),
            "\r\n--b0\r\nContent-Range: bytes 12345678899-12345678900/12345678901\r\n"
            "Content-Type: application/pdf\r\n\r\n");
  EXPECT_EQ(layout.content_length(), headers + 3);
}

TEST(MultipartLayout, LengthPastSignedLimitDoesNotWrap) {
  const std::int64_t size = INT64_MAX;
  multipart_layout layout({{0, 1}, {1, size - 1}}, size, "text/plain", boundary);
  const std::uint64_t headers =
      layout.part_header(0).size() + layout.part_header(1).size() + layout.closing().size();
  EXPECT_EQ(layout.content_length(), headers + static_cast<std::uint64_t>(size));
}

TEST(MultipartBoundary, EncodesThirtyBytesAsLowerCaseHex) {
  std::array<std::uint8_t, boundary_random_bytes> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 9 + 0x0a);
  bytes[29] = 0xff;
  EXPECT_EQ(boundary_from_random(bytes),
            "0a131c252e374049525b646d767f88919aa3acb5bec7d0d9e2ebf4fd06ff");
}

}  // namespace
}  // namespace rp::static_files
