/*
 * Parses header dates by trying three fixed formats in turn, each with a fresh reader over the
 * full text, so a failed attempt leaves nothing behind for the next. A format is a chain of &&
 * steps that fills a fields value, ending in done() to reject trailing text. to_time then checks
 * the ranges and the calendar and builds the time in UTC. The current year matters only to the RFC
 * 850 form.
 */
#include "static/http_dates.h"

#include <array>
#include <cstddef>

namespace rp::static_files {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> short_days = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> long_days = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
// The position is the value that `name` stores, so the order matters: "Jan" gives 0, and to_time
// adds 1.
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every step fails the whole parse on the first mismatch.
class reader {
 public:
  explicit reader(std::string_view text) : rest_(text) {}

  // Consumes text only on a match, so `name` can try its candidates from the same place. substr
  // stops at the end of the text, so a rest that is too short simply compares unequal.
  bool literal(std::string_view s) {
    if (rest_.substr(0, s.size()) != s) return false;
    rest_.remove_prefix(s.size());
    return true;
  }

  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // Takes exactly `count` digits, with no sign or blank. On failure the cursor stays put, but
  // `value` may hold a partial number.
  bool digits(std::size_t count, int& value) {
    if (rest_.size() < count) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(count);
    return true;
  }

  // asctime's day: two digits, or a blank and one digit.
  bool padded_day(int& value) {
    // In "Nov  6" the caller's literal takes the first blank and this one the second, which leaves
    // a single digit.
    if (literal(" ")) return digits(1, value);
    return digits(2, value);
  }

  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

struct fields {
  int year = 0;
  int month = 0;  // 0 for January
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

bool time_of_day(reader& r, fields& f) {
  return r.digits(2, f.hour) && r.literal(":") && r.digits(2, f.minute) && r.literal(":") &&
         r.digits(2, f.second);
}

// The leap second 60 is allowed by the grammar; it counts into the next minute.
std::optional<seconds_time> to_time(const fields& f) {
  // Upper bounds are enough, because `digits` accepts no minus sign.
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month + 1)},
                      day{static_cast<unsigned>(f.day)}};
  // Rejects days that the month lacks, such as 00 or 30 February.
  if (!date.ok()) return std::nullopt;
  return sys_days{date} + hours{f.hour} + minutes{f.minute} + seconds{f.second};
}

std::optional<seconds_time> imf_fixdate(std::string_view text) {
  reader r(text);
  fields f;
  int weekday = 0;
  bool ok = r.name(short_days, weekday) && r.literal(", ") && r.digits(2, f.day) &&
            r.literal(" ") && r.name(months, f.month) && r.literal(" ") && r.digits(4, f.year) &&
            r.literal(" ") && time_of_day(r, f) && r.literal(" GMT") && r.done();
  return ok ? to_time(f) : std::nullopt;
}

std::optional<seconds_time> rfc850_date(std::string_view text, int current_year) {
  reader r(text);
  fields f;
  int weekday = 0;
  int two_digit_year = 0;
  bool ok = r.name(long_days, weekday) && r.literal(", ") && r.digits(2, f.day) && r.literal("-") &&
            r.name(months, f.month) && r.literal("-") && r.digits(2, two_digit_year) &&
            r.literal(" ") && time_of_day(r, f) && r.literal(" GMT") && r.done();
  if (!ok) return std::nullopt;
  // With current_year 2024, "94" first gives 2094, which is past 2074 and becomes 1994; "74" stays
  // 2074.
  int century = current_year - current_year % 100;
  f.year = century + two_digit_year;
  if (f.year > current_year + 50) f.year -= 100;
  return to_time(f);
}

// The text names no zone; its fields are taken as UTC like those of the other forms.
std::optional<seconds_time> asctime_date(std::string_view text) {
  reader r(text);
  fields f;
  int weekday = 0;
  bool ok = r.name(short_days, weekday) && r.literal(" ") && r.name(months, f.month) &&
            r.literal(" ") && r.padded_day(f.day) && r.literal(" ") && time_of_day(r, f) &&
            r.literal(" ") && r.digits(4, f.year) && r.done();
  return ok ? to_time(f) : std::nullopt;
}

}  // namespace

std::optional<seconds_time> parse_http_date(std::string_view text, int current_year) {
  // An RFC 850 "Sunday, ..." gets past the short name "Sun" here, fails at the comma and moves on
  // to the next form.
  if (auto t = imf_fixdate(text)) return t;
  if (auto t = rfc850_date(text, current_year)) return t;
  return asctime_date(text);
}

std::optional<seconds_time> parse_http_date(std::string_view text) {
  auto today = floor<days>(system_clock::now());
  return parse_http_date(text, static_cast<int>(year_month_day{today}.year()));
}

}  // namespace rp::static_files
