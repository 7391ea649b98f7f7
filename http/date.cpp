/*
 * Renders a time point as fixed-width GMT text. A cache object reuses its last text while the
 * whole second stays the same. The current time goes through one cache per thread, so no lock is
 * needed.
 */
#include "http/date.h"

#include <string_view>

namespace rp::http {
namespace {

// Indexed by tm_wday and tm_mon, which count from 0 at Sunday and January.
constexpr std::string_view days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The system clock spans the years 1677 to 2262, so a year always has four digits.
void append_digits(std::string& out, int value, int width) {
  char digits[8];
  // Filled from the right, so short values get leading zeros: 6 in width 2 gives "06".
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

std::string format_http_date(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  std::string text;
  text.reserve(29);
  text += days[tm.tm_wday];
  text += ", ";
  append_digits(text, tm.tm_mday, 2);
  text += ' ';
  text += months[tm.tm_mon];
  text += ' ';
  append_digits(text, tm.tm_year + 1900, 4);
  text += ' ';
  append_digits(text, tm.tm_hour, 2);
  text += ':';
  append_digits(text, tm.tm_min, 2);
  text += ':';
  append_digits(text, tm.tm_sec, 2);
  text += " GMT";
  return text;
}

const std::string& http_date_cache::text(std::chrono::system_clock::time_point t) {
  const std::time_t second = std::chrono::system_clock::to_time_t(t);
  // The flag is needed because -1 is also a real second, the one before the epoch.
  if (!filled_ || second != second_) {
    text_ = format_http_date(t);
    second_ = second;
    filled_ = true;
  }
  return text_;
}

const std::string& current_http_date() {
  thread_local http_date_cache cache;
  return cache.text(std::chrono::system_clock::now());
}

}  // namespace rp::http
