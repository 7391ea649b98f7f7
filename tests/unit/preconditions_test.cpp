#include "static/preconditions.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace rp::static_files {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using enum precondition_outcome;

// Sun, 06 Nov 1994 08:49:37 GMT, plus a fraction that must be cut off.
const system_clock::time_point file_time =
    system_clock::from_time_t(784111777) + std::chrono::milliseconds(250);
constexpr const char* file_date = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* second_before = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* second_after = "Sun, 06 Nov 1994 08:49:38 GMT";
constexpr const char* epoch_date = "Thu, 01 Jan 1970 00:00:00 GMT";

using header_list = std::vector<std::pair<std::string, std::string>>;

precondition_result evaluate(const std::string& method, const header_list& lines,
                             const validators& content = {std::nullopt, file_time}) {
  rp::http::header_map headers;
  for (const auto& [name, value] : lines)
    headers.add(name, value);
  return evaluate_preconditions(method, headers, content);
}

struct precondition_case {
  const char* name;
  std::string method;
  header_list headers;
  precondition_outcome expected;
};

void expect_outcomes(const std::vector<precondition_case>& cases,
                     const validators& content = {std::nullopt, file_time}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluate(c.method, c.headers, content).outcome, c.expected);
  }
}

TEST(PreconditionsIfMatch, OnlyStarHoldsWithoutEntityTag) {
  expect_outcomes({
      {"star", "GET", {{"If-Match", "*"}}, proceed},
      {"star after tags", "GET", {{"If-Match", "\"a\", W/\"b\", *"}}, proceed},
      {"leading commas and blanks", "GET", {{"If-Match", " ,\t,\r\n*"}}, proceed},
      {"entity tag", "GET", {{"If-Match", "\"a\""}}, precondition_failed},
      {"star after malformed", "GET", {{"If-Match", "abc, *"}}, precondition_failed},
      {"unterminated tag", "GET", {{"If-Match", "\"abc"}}, precondition_failed},
      {"blank only value", "GET", {{"If-Match", " "}}, precondition_failed},
      {"first value counts",
       "GET",
       {{"If-Match", "\"a\""}, {"If-Match", "*"}},
       precondition_failed},
      {"empty value ignored", "GET", {{"If-Match", ""}}, proceed},
  });
}

TEST(PreconditionsIfMatch, ComparesStronglyWithAKnownTag) {
  expect_outcomes(
      {
          {"same strong tag", "PUT", {{"If-Match", "\"x\", \"v1\""}}, proceed},
          {"weak request tag", "PUT", {{"If-Match", "W/\"v1\""}}, precondition_failed},
          {"other tag", "PUT", {{"If-Match", "\"v2\""}}, precondition_failed},
      },
      {"\"v1\"", file_time});
}

TEST(PreconditionsOrder, EarlierConditionDecidesFirst) {
  expect_outcomes({
      {"If-Match failure before If-None-Match",
       "GET",
       {{"If-Match", "\"a\""}, {"If-None-Match", "*"}},
       precondition_failed},
      {"If-Unmodified-Since failure before If-None-Match",
       "GET",
       {{"If-Unmodified-Since", second_before}, {"If-None-Match", "*"}},
       precondition_failed},
      {"If-Match star then If-None-Match star",
       "GET",
       {{"If-Match", "*"}, {"If-None-Match", "*"}},
       not_modified},
      {"304 ends before If-Range is looked at",
       "GET",
       {{"If-Modified-Since", file_date}, {"Range", "bytes=0-1"}},
       not_modified},
  });
}

TEST(PreconditionsIfUnmodifiedSince, FailsWhenModifiedAfterTheDate) {
  expect_outcomes({
      {"same second", "POST", {{"If-Unmodified-Since", file_date}}, proceed},
      {"later date", "POST", {{"If-Unmodified-Since", second_after}}, proceed},
      {"earlier date", "POST", {{"If-Unmodified-Since", second_before}}, precondition_failed},
      {"unreadable date is absent", "GET", {{"If-Unmodified-Since", "yesterday"}}, proceed},
      {"skipped when If-Match present",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", second_before}},
       proceed},
  });
}

TEST(PreconditionsIfNoneMatch, StarGivesNotModifiedOrFailure) {
  expect_outcomes({
      {"GET", "GET", {{"If-None-Match", "*"}}, not_modified},
      {"HEAD", "HEAD", {{"If-None-Match", "*"}}, not_modified},
      {"POST", "POST", {{"If-None-Match", "*"}}, precondition_failed},
      {"DELETE", "DELETE", {{"If-None-Match", "*"}}, precondition_failed},
      {"tag only", "GET", {{"If-None-Match", "\"a\""}}, proceed},
  });
}

TEST(PreconditionsIfNoneMatch, AnyValueShadowsIfModifiedSince) {
  expect_outcomes({
      {"entity tag",
       "GET",
       {{"If-None-Match", "\"a\""}, {"If-Modified-Since", file_date}},
       proceed},
      {"malformed list",
       "GET",
       {{"If-None-Match", "junk"}, {"If-Modified-Since", file_date}},
       proceed},
      {"empty value does not",
       "GET",
       {{"If-None-Match", ""}, {"If-Modified-Since", file_date}},
       not_modified},
  });
}

TEST(PreconditionsIfNoneMatch, ComparesWeaklyWithAKnownTag) {
  expect_outcomes(
      {
          {"weak request tag", "GET", {{"If-None-Match", "W/\"v1\""}}, not_modified},
          {"strong request tag", "HEAD", {{"If-None-Match", "\"a\",\"v1\""}}, not_modified},
          {"other method", "POST", {{"If-None-Match", "\"v1\""}}, precondition_failed},
          {"other tag", "GET", {{"If-None-Match", "\"v2\""}}, proceed},
      },
      {"W/\"v1\"", file_time});
}

TEST(PreconditionsIfModifiedSince, NotModifiedUnlessChangedAfterTheDate) {
  expect_outcomes({
      {"same second", "GET", {{"If-Modified-Since", file_date}}, not_modified},
      {"later date", "HEAD", {{"If-Modified-Since", second_after}}, not_modified},
      {"earlier date", "GET", {{"If-Modified-Since", second_before}}, proceed},
      {"POST ignores it", "POST", {{"If-Modified-Since", file_date}}, proceed},
      {"RFC 850 form",
       "GET",
       {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}},
       not_modified},
      {"asctime form", "GET", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, not_modified},
      {"unreadable date is absent", "GET", {{"If-Modified-Since", "06 Nov 1994"}}, proceed},
  });
}

TEST(PreconditionsTimes, UnsetOrEpochTimeDisablesDateConditions) {
  const header_list lines = {{"If-Modified-Since", second_after},
                             {"If-Unmodified-Since", epoch_date}};
  for (auto modified : {std::optional<system_clock::time_point>{},
                        std::optional<system_clock::time_point>{system_clock::time_point{}}}) {
    SCOPED_TRACE(modified ? "epoch" : "unset");
    EXPECT_EQ(evaluate("GET", lines, {std::nullopt, modified}).outcome, proceed);
    EXPECT_EQ(last_modified_value(modified), std::nullopt);
  }
}

TEST(PreconditionsTimes, LastModifiedDropsTheFraction) {
  EXPECT_EQ(last_modified_value(file_time), file_date);
  EXPECT_EQ(last_modified_value(system_clock::time_point{} - 500ms),
            "Wed, 31 Dec 1969 23:59:59 GMT");
}

struct range_case {
  const char* name;
  std::string method;
  header_list headers;
  std::string range;
};

void expect_ranges(const std::vector<range_case>& cases,
                   const validators& content = {std::nullopt, file_time}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    precondition_result r = evaluate(c.method, c.headers, content);
    EXPECT_EQ(r.outcome, proceed);
    EXPECT_EQ(r.range, c.range);
  }
}

TEST(PreconditionsIfRange, DecidesWhetherRangeIsHonoured) {
  expect_ranges({
      {"no If-Range", "GET", {{"Range", "bytes=0-1"}}, "bytes=0-1"},
      {"first Range value", "GET", {{"Range", "bytes=0-1"}, {"Range", "bytes=2-3"}}, "bytes=0-1"},
      {"matching date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", file_date}}, "bytes=0-1"},
      {"matching asctime date",
       "HEAD",
       {{"Range", "bytes=0-1"}, {"If-Range", "Sun Nov  6 08:49:37 1994"}},
       "bytes=0-1"},
      {"older date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", second_before}}, ""},
      {"newer date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", second_after}}, ""},
      {"entity tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"a\""}}, ""},
      {"weak entity tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "W/\"a\""}}, ""},
      {"unreadable", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "soon"}}, ""},
      {"other methods ignore it",
       "POST",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"a\""}},
       "bytes=0-1"},
      {"empty If-Range ignored", "GET", {{"Range", "bytes=0-1"}, {"If-Range", ""}}, "bytes=0-1"},
  });
}

TEST(PreconditionsIfRange, NeedsAModificationTimeOrAStrongTag) {
  expect_ranges({{"unset time", "GET", {{"Range", "bytes=0-1"}, {"If-Range", epoch_date}}, ""}},
                {std::nullopt, std::nullopt});
  expect_ranges({{"epoch time is a time here",
                  "GET",
                  {{"Range", "bytes=0-1"}, {"If-Range", epoch_date}},
                  "bytes=0-1"}},
                {std::nullopt, system_clock::time_point{}});
  expect_ranges(
      {
          {"strong match", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, "bytes=0-1"},
          {"weak request tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "W/\"v1\""}}, ""},
          {"tag followed by junk", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\" x"}}, ""},
      },
      {"\"v1\"", file_time});
}

}  // namespace
}  // namespace rp::static_files
