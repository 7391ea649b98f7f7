#include "base/text.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace rp::base {
namespace {

using namespace std::literals;

struct quote_case {
  std::string name;
  std::string_view input;
  std::string expected;
};

void check_quote_cases(const std::vector<quote_case>& cases) {
  for (const quote_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.input), c.expected);
  }
}

TEST(Quote, EscapesAsciiSpecials) {
  check_quote_cases({
      {"empty", ""sv, R"("")"},
      {"plain", "GET /a?x=1 b"sv, R"("GET /a?x=1 b")"},
      {"quote and backslash", R"(a"b\c)"sv, R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"},
      {"other controls", "\x00\x01\x1b\x1f"sv, R"("\x00\x01\x1b\x1f")"},
      {"delete", "a\x7f"sv, R"("a\u007f")"},
  });
}

TEST(Quote, KeepsPrintableUnicodeAndEscapesTheRest) {
  check_quote_cases({
      {"latin letter", "h\xc3\xa9llo"sv, "\"h\xc3\xa9llo\""},
      {"combining mark", "e\xcc\x81"sv, "\"e\xcc\x81\""},
      {"replacement character is a symbol", "\xef\xbf\xbd"sv, "\"\xef\xbf\xbd\""},
      {"astral emoji", "\xf0\x9f\x98\x80"sv, "\"\xf0\x9f\x98\x80\""},
      {"C1 control", "\xc2\x85"sv, R"("\u0085")"},
      {"no-break space", "\xc2\xa0"sv, R"("\u00a0")"},
      {"soft hyphen", "\xc2\xad"sv, R"("\u00ad")"},
      {"zero width space", "\xe2\x80\x8b"sv, R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8"sv, R"("\u2028")"},
      {"unassigned BMP", "\xcd\xb8"sv, R"("\u0378")"},
      {"private use astral", "\xf3\xb0\x80\x80"sv, R"("\U000f0000")"},
      {"unassigned astral noncharacter", "\xf4\x8f\xbf\xbf"sv, R"("\U0010ffff")"},
  });
}

TEST(Quote, EscapesEachByteOfInvalidUtf8) {
  check_quote_cases({
      {"lone high byte", "\xff"sv, R"("\xff")"},
      {"stray continuation", "a\x80z"sv, R"("a\x80z")"},
      {"overlong two-byte slash", "\xc0\xaf"sv, R"("\xc0\xaf")"},
      {"overlong three-byte", "\xe0\x80\xaf"sv, R"("\xe0\x80\xaf")"},
      {"overlong four-byte", "\xf0\x80\x80\xaf"sv, R"("\xf0\x80\x80\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80"sv, R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"},
      {"lead byte beyond F4", "\xf5\x80\x80\x80"sv, R"("\xf5\x80\x80\x80")"},
      {"truncated at end", "\xe2\x82"sv, R"("\xe2\x82")"},
      {"truncated before ASCII", "\xe2\x82z"sv, R"("\xe2\x82z")"},
      {"decoding resumes at the next byte", "\xf0\xc3\xa9"sv, "\"\\xf0\xc3\xa9\""},
      {"valid around invalid", "\xc3\xa9\xff\xc3\xa9"sv, "\"\xc3\xa9\\xff\xc3\xa9\""},
  });
}

TEST(Quote, IsPrintableFollowsGeneralCategories) {
  struct printable_case {
    char32_t code_point;
    bool expected;
  };
  const std::vector<printable_case> cases = {
      {0x00, false},    {0x1f, false},   {0x20, true},    {0x41, true},    {0x7e, true},
      {0x7f, false},    {0x9f, false},   {0xa0, false},   {0xa1, true},    {0xad, false},
      {0x300, true},    {0x378, false},  {0x3000, false}, {0xd800, false}, {0xe000, false},
      {0xfffd, true},   {0xffff, false}, {0x10000, true}, {0x1f600, true}, {0x10ffff, false},
      {0x110000, false}};
  for (const printable_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code_point));
    EXPECT_EQ(is_printable(c.code_point), c.expected);
  }
}

TEST(Duration, FormatsLikeTheLogsShowIt) {
  using std::chrono::hours;
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct duration_case {
    std::string name;
    nanoseconds input;
    std::string expected;
  };
  const std::string micro = "\xc2\xb5s";
  const std::vector<duration_case> cases = {
      {"zero", nanoseconds(0), "0s"},
      {"one nanosecond", nanoseconds(1), "1ns"},
      {"largest nanoseconds", nanoseconds(999), "999ns"},
      {"one microsecond", microseconds(1), "1" + micro},
      {"microseconds with nanoseconds", nanoseconds(1001), "1.001" + micro},
      {"microsecond fraction trimmed", nanoseconds(1500), "1.5" + micro},
      {"largest microseconds", nanoseconds(999'999), "999.999" + micro},
      {"whole milliseconds", milliseconds(5), "5ms"},
      {"milliseconds fraction", microseconds(1500), "1.5ms"},
      {"milliseconds to the nanosecond", nanoseconds(1'000'001), "1.000001ms"},
      {"largest milliseconds", nanoseconds(999'999'999), "999.999999ms"},
      {"one second", seconds(1), "1s"},
      {"seconds fraction", milliseconds(1500), "1.5s"},
      {"seconds to the nanosecond", nanoseconds(1'000'000'001), "1.000000001s"},
      {"one minute", seconds(60), "1m0s"},
      {"minutes and seconds", seconds(75), "1m15s"},
      {"minutes and fraction", milliseconds(61'500), "1m1.5s"},
      {"one hour", hours(1), "1h0m0s"},
      {"hour and seconds", seconds(3601), "1h0m1s"},
      {"hours and minutes", hours(26) + minutes(3), "26h3m0s"},
      {"negative seconds", milliseconds(-1500), "-1.5s"},
      {"negative nanoseconds", nanoseconds(-1), "-1ns"},
      {"largest", nanoseconds::max(), "2562047h47m16.854775807s"},
      {"most negative", nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const duration_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_duration(c.input), c.expected);
  }
}

TEST(ErrnoText, LowerCasesTheSystemMessage) {
  struct errno_case {
    int error_number;
    std::string expected;
  };
  const std::vector<errno_case> cases = {
      {ECONNREFUSED, "connection refused"},     {EADDRINUSE, "address already in use"},
      {ENOENT, "no such file or directory"},    {EPIPE, "broken pipe"},
      {ECONNRESET, "connection reset by peer"}, {99999, "unknown error 99999"},
  };
  for (const errno_case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(errno_text(c.error_number), c.expected);
  }
}

}  // namespace
}  // namespace rp::base
