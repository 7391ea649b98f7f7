/*
 * Checks HTTP date text, made directly from a time point and through an http_date_cache. Expected
 * strings are spelled out in full, so weekday, padding and zone are compared too.
 */
#include "http/date.h"

#include <gtest/gtest.h>

namespace rp::http {
namespace {

using namespace std::chrono;

system_clock::time_point at(sys_days day, seconds time_of_day) {
  return system_clock::time_point(day + time_of_day);
}

TEST(HttpDate, FormatsImfFixdate) {
  struct date_case {
    const char* name;
    system_clock::time_point time;
    const char* text;
  };
  // 999 ms past 23:59:59 on 31 December must be cut; rounding would give 1 January 2027.
  const date_case cases[] = {
      {"rfc example", at(1994y / November / 6, 8h + 49min + 37s), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"fraction dropped", at(2026y / December / 31, 23h + 59min + 59s) + 999ms,
       "Thu, 31 Dec 2026 23:59:59 GMT"},
      {"epoch", system_clock::time_point{}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"before the epoch", at(1901y / February / 3, 4h + 5min + 6s),
       "Sun, 03 Feb 1901 04:05:06 GMT"},
  };
  for (const date_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_http_date(c.time), c.text);
  }
}

TEST(HttpDate, CacheChangesWithTheSecond) {
  http_date_cache cache;
  const auto second = at(2026y / December / 19, 14h + 30min);
  EXPECT_EQ(cache.text(second), "Sat, 19 Dec 2026 14:30:00 GMT");
  EXPECT_EQ(cache.text(second + 999ms), "Sat, 19 Dec 2026 14:30:00 GMT");
  EXPECT_EQ(cache.text(second + 1s), "Sat, 19 Dec 2026 14:30:01 GMT");
  // Going back an hour needs new text too, so a mere "is it later" check would fail here.
  EXPECT_EQ(cache.text(second - 1h), "Sat, 19 Dec 2026 13:30:00 GMT");
}

TEST(HttpDate, CacheTellsTheSecondBeforeTheEpochFromAnEmptyCache) {
  http_date_cache cache;
  // This time is -1 in whole seconds, which an empty cache must not take for a match.
  EXPECT_EQ(cache.text(system_clock::time_point{} - 1s), "Wed, 31 Dec 1969 23:59:59 GMT");
}

}  // namespace
}  // namespace rp::http
