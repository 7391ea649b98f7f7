#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace rp::static_files {

using seconds_time = std::chrono::sys_seconds;

// Reads a header date in the three forms of RFC 7231 section 7.1.1.1, tried in this order:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime      "Sun Nov  6 08:49:37 1994"
// Names and "GMT" are case-sensitive, every field has its fixed width, and the calendar date
// must exist. The weekday must be a valid name but is not checked against the date.
// A two-digit RFC 850 year is placed in the century that puts it no more than 50 years after
// `current_year`.
std::optional<seconds_time> parse_http_date(std::string_view text, int current_year);

// As above, with the current UTC year.
std::optional<seconds_time> parse_http_date(std::string_view text);

}  // namespace rp::static_files
