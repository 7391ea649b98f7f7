/*
 * Checks parse_http_date against tables of date strings, each paired with the UTC time it must
 * yield or with no value where it must be refused. The table tests hand their rows to one shared
 * helper, which passes a fixed current year so that results do not depend on the day the tests
 * run. The last test calls the overload that takes no year.
 */
#include "static/http_dates.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rp::static_files {
namespace {

using namespace std::chrono;

// Two-digit years are resolved against this value, so the expected centuries in the tables hold
// only for it; change both together.
constexpr int this_year = 2026;

// Does not validate the date: sys_days carries a day past the month's end forward, so 29 February
// 2022 would become 1 March. Pass real dates only.
seconds_time utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

struct date_case {
  const char* name;
  std::string text;
  // Empty means the parser must refuse the text.
  std::optional<seconds_time> expected;
};

void expect_dates(const std::vector<date_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so a refusal matches only an empty expectation, and a wrongly accepted
    // date fails too.
    EXPECT_EQ(parse_http_date(c.text, this_year), c.expected);
  }
}

TEST(HttpDateParse, ReadsAllThreeForms) {
  const auto sample = utc(1994, 11, 6, 8, 49, 37);
  expect_dates({
      {"IMF-fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", sample},
      {"RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", sample},
      {"asctime with padded day", "Sun Nov  6 08:49:37 1994", sample},
      {"asctime with two-digit day", "Sun Nov 06 08:49:37 1994", sample},
      {"before the epoch", "Wed, 31 Dec 1969 23:59:59 GMT", utc(1969, 12, 31, 23, 59, 59)},
      {"leap day", "Thu, 29 Feb 2024 00:00:00 GMT", utc(2024, 2, 29, 0, 0, 0)},
      {"leap second runs into next minute", "Wed, 31 Dec 2025 23:59:60 GMT",
       utc(2026, 1, 1, 0, 0, 0)},
      {"weekday not checked against date", "Mon, 06 Nov 1994 08:49:37 GMT", sample},
  });
}

// With 2026 as the current year, 76 gives 2076, exactly fifty ahead, and stays; 77 would give
// 2077, fifty-one ahead, and so falls back to 1977.
TEST(HttpDateParse, PlacesTwoDigitYearsWithinFiftyYearsAhead) {
  expect_dates({
      {"next year", "Friday, 01-Jan-27 00:00:00 GMT", utc(2027, 1, 1, 0, 0, 0)},
      {"fifty years ahead", "Friday, 01-Jan-76 00:00:00 GMT", utc(2076, 1, 1, 0, 0, 0)},
      {"fifty-one years ahead is last century", "Friday, 01-Jan-77 00:00:00 GMT",
       utc(1977, 1, 1, 0, 0, 0)},
      {"year 00", "Saturday, 01-Jan-00 00:00:00 GMT", utc(2000, 1, 1, 0, 0, 0)},
  });
}

// Most rows change one detail of a valid date, so a failure points to a single rule. Second 61 is
// the first one refused, as 60 passes as a leap second.
TEST(HttpDateParse, RefusesAnythingOffTheGrammar) {
  expect_dates({
      {"empty", "", std::nullopt},
      {"lower-case zone", "Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"other zone", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"lower-case month", "Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"unknown weekday", "Sux, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"one-digit day", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"two-digit year in fixdate", "Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"trailing blank", "Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"leading blank", " Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"minute 60", "Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"second 61", "Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"day 00", "Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"31 November", "Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"29 February of a common year", "Tue, 29 Feb 2022 00:00:00 GMT", std::nullopt},
      {"short weekday in RFC 850", "Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"four-digit year in RFC 850", "Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"asctime with single blank before day", "Sun Nov 6 08:49:37 1994", std::nullopt},
      {"asctime with zone", "Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"sign in number", "Sun, +6 Nov 1994 08:49:37 GMT", std::nullopt},
  });
}

TEST(HttpDateParse, CurrentYearOverloadReadsFourDigitForms) {
  // Four-digit years keep this result independent of the real current year.
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), utc(1994, 11, 6, 8, 49, 37));
  EXPECT_EQ(parse_http_date("06 Nov 1994"), std::nullopt);
}

}  // namespace
}  // namespace rp::static_files
