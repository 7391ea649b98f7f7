/*
 * Checks how a Range header and a file size turn into a plan: an outcome and the ranges to send.
 * The cases are tables passed to expect_plans, grouped by outcome, so a new header form needs just
 * one more row. The last test covers the texts that go with an answer. Most cases use a ten-byte
 * file, whose valid offsets are 0 to 9.
 */
#include "static/byte_ranges.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rp::static_files {
namespace {

constexpr std::int64_t ten = 10;
// A file of this size brings sums and ends to the edge of int64, where careless arithmetic would
// overflow.
constexpr std::int64_t max64 = INT64_MAX;

// The expected ranges are pairs of start and length, unlike the header's first and last positions:
// "bytes=-3" of ten bytes is {7, 3}.
struct range_case {
  const char* name;
  std::string header;
  std::int64_t size;
  range_outcome outcome;
  std::vector<byte_range> ranges;
};

void expect_plans(const std::vector<range_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    range_plan plan = plan_ranges(c.header, c.size);
    EXPECT_EQ(plan.outcome, c.outcome);
    // Comparing whole vectors checks order and count too, and that outcomes without ranges leave
    // the list empty.
    EXPECT_EQ(plan.ranges, c.ranges);
  }
}

TEST(RangesPlan, SingleRangesOfATenByteFile) {
  using enum range_outcome;
  // Ends past the file are lowered to its last byte. With an end at the int64 maximum, the length
  // must come out as 10 - 2 = 8 without adding one to that end first, which would overflow.
  expect_plans({
      {"first byte", "bytes=0-0", ten, partial, {{0, 1}}},
      {"suffix", "bytes=-3", ten, partial, {{7, 3}}},
      {"suffix longer than file", "bytes=-20", ten, partial, {{0, 10}}},
      {"open end", "bytes=5-", ten, partial, {{5, 5}}},
      {"end past size is lowered", "bytes=5-100", ten, partial, {{5, 5}}},
      {"last byte", "bytes=9-9", ten, partial, {{9, 1}}},
      {"whole file as a range", "bytes=0-9", ten, partial, {{0, 10}}},
      {"blanks around elements and positions", "bytes= \t1 - 2\r\n", ten, partial, {{1, 2}}},
      {"plus sign", "bytes=+1-+2", ten, partial, {{1, 2}}},
      {"minus zero is not negative", "bytes=0--0", ten, partial, {{0, 1}}},
      {"end at int64 max", "bytes=2-9223372036854775807", ten, partial, {{2, 8}}},
      {"huge file suffix", "bytes=-1", max64, partial, {{max64 - 1, 1}}},
  });
}

TEST(RangesPlan, SeveralRangesKeepRequestOrderAndOverlaps) {
  using enum range_outcome;
  // An element that starts at or past the size is dropped before its end is read, which is why
  // "10-x" does no harm here, though "x" is no number.
  expect_plans({
      {"two halves", "bytes=0-4,5-9", ten, partial, {{0, 5}, {5, 5}}},
      {"reversed order kept", "bytes=5-9,0-1", ten, partial, {{5, 5}, {0, 2}}},
      {"overlap kept when sum fits", "bytes=0-4,2-6", ten, partial, {{0, 5}, {2, 5}}},
      {"empty elements skipped", "bytes=,0-1,, ,2-3,", ten, partial, {{0, 2}, {2, 2}}},
      {"non-overlapping element dropped", "bytes=10-,0-1", ten, partial, {{0, 2}}},
      {"dropped element's end not examined", "bytes=10-x,0-1", ten, partial, {{0, 2}}},
  });
}

TEST(RangesPlan, SumOverSizeSendsWholeFile) {
  using enum range_outcome;
  // The lengths are added with overlaps counted twice: 0-5 and 5-9 make 6 + 5 = 11, over ten,
  // while 0-5 and 6-9 make exactly ten and stay. In the int64 case, four times the maximum wrapped
  // to 64 bits would be -4 and pass as small.
  expect_plans({
      {"twice the whole file", "bytes=0-9,0-9", ten, whole_file, {}},
      {"one byte over", "bytes=0-5,5-9", ten, whole_file, {}},
      {"sum equal to size kept", "bytes=0-5,6-9", ten, partial, {{0, 6}, {6, 4}}},
      {"sum past int64 does not wrap", "bytes=0-,0-,0-,0-", max64, whole_file, {}},
  });
}

TEST(RangesPlan, NoUsableRangeSendsWholeFile) {
  using enum range_outcome;
  // Without a single element there is nothing to refuse, so these count as a request for the whole
  // file and not as invalid.
  expect_plans({
      {"no header", "", ten, whole_file, {}},
      {"unit alone", "bytes=", ten, whole_file, {}},
      {"only empty elements", "bytes=, ,", ten, whole_file, {}},
  });
}

TEST(RangesPlan, NothingOverlapping) {
  using enum range_outcome;
  // These are well formed but select no byte, which is a different outcome from invalid. An empty
  // file has no byte to offer, so even "0-" and a suffix end here.
  expect_plans({
      {"start at size", "bytes=10-", ten, no_overlap, {}},
      {"start past size", "bytes=11-20,12-", ten, no_overlap, {}},
      {"zero suffix", "bytes=-0", ten, no_overlap, {}},
      {"minus zero suffix", "bytes=--0", ten, no_overlap, {}},
      {"empty file", "bytes=0-", 0, no_overlap, {}},
      {"suffix of empty file", "bytes=-5", 0, no_overlap, {}},
  });
}

TEST(RangesPlan, InvalidHeaders) {
  using enum range_outcome;
  // One bad element spoils the whole header, also after a good or a dropped one. Blanks are
  // accepted around numbers but not inside them, and a number takes one sign at most. "--5" is
  // refused for its value, as "--0" counts as zero.
  expect_plans({
      {"end before start", "bytes=3-1", ten, invalid, {}},
      {"letter start", "bytes=x-1", ten, invalid, {}},
      {"negative suffix", "bytes=--5", ten, invalid, {}},
      {"other unit", "items=0-1", ten, invalid, {}},
      {"unit is case-sensitive", "Bytes=0-1", ten, invalid, {}},
      {"blank before unit", " bytes=0-1", ten, invalid, {}},
      {"no dash", "bytes=5", ten, invalid, {}},
      {"dash alone", "bytes=-", ten, invalid, {}},
      {"negative end", "bytes=1--2", ten, invalid, {}},
      {"double sign", "bytes=+-1-2", ten, invalid, {}},
      {"sign alone", "bytes=+-2", ten, invalid, {}},
      {"blank inside number", "bytes=1 2-3", ten, invalid, {}},
      {"start overflows int64", "bytes=9223372036854775808-", ten, invalid, {}},
      {"end overflows int64", "bytes=0-9223372036854775808", ten, invalid, {}},
      {"invalid after valid", "bytes=0-1,x", ten, invalid, {}},
      {"invalid after dropped", "bytes=10-,3-1", ten, invalid, {}},
  });
}

TEST(RangesText, ContentRangeForms) {
  // The text gives the last position, inclusive: start 7 and length 3 end at 7 + 3 - 1 = 9.
  EXPECT_EQ(content_range({7, 3}, ten), "bytes 7-9/10");
  EXPECT_EQ(content_range({0, 1}, ten), "bytes 0-0/10");
  EXPECT_EQ(unsatisfied_content_range(ten), "bytes */10");
  EXPECT_EQ(invalid_range_text, "invalid range");
  EXPECT_EQ(no_overlap_text, "invalid range: failed to overlap");
}

}  // namespace
}  // namespace rp::static_files
