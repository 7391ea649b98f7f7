/*
 * Turns an HTTP Range header and a file size into a list of byte ranges to send, or into an
 * outcome explaining why there is none. The header is split at commas, and each element is judged
 * as usable, dropped for lying outside the file, or invalid. One invalid element rejects the whole
 * header, while a dropped one matters only if no usable range remains.
 */
#include "static/byte_ranges.h"

#include <charconv>
#include <optional>
#include <utility>

namespace rp::static_files {
namespace {

constexpr std::string_view unit_prefix = "bytes=";

bool is_range_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim_range_blanks(std::string_view s) {
  while (!s.empty() && is_range_blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_range_blank(s.back()))
    s.remove_suffix(1);
  return s;
}

// A signed 64-bit decimal with an optional sign; negative values are refused as well.
std::optional<std::int64_t> position(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Requiring a digit here stops a second sign: from_chars accepts a minus itself, so "+-5" would
  // otherwise parse as -5.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative && value != 0) return std::nullopt;
  return value;
}

enum class element_kind { range, dropped, invalid };

struct element_result {
  element_kind kind = element_kind::invalid;
  byte_range range;
};

// A suffix range of no bytes (from "-0" or an empty file) selects nothing, so it counts as
// not overlapping rather than as a range whose last position lies before its first.
element_result suffix_range(std::string_view count_text, std::int64_t size) {
  auto count = position(count_text);
  if (!count) return {};
  // A count beyond the size means the whole file: "-500" gives {500, 500} for 1000 bytes but {0,
  // 200} for 200.
  std::int64_t n = *count < size ? *count : size;
  if (n == 0) return {element_kind::dropped, {}};
  return {element_kind::range, {size - n, n}};
}

element_result parse_element(std::string_view element, std::int64_t size) {
  std::size_t dash = element.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first_text = trim_range_blanks(element.substr(0, dash));
  std::string_view last_text = trim_range_blanks(element.substr(dash + 1));
  if (first_text.empty()) return suffix_range(last_text, size);

  auto first = position(first_text);
  if (!first) return {};
  // From here on the size is at least 1, so `size - 1` below is a valid position.
  if (*first >= size) return {element_kind::dropped, {}};
  if (last_text.empty()) return {element_kind::range, {*first, size - *first}};
  auto last = position(last_text);
  if (!last || *last < *first) return {};
  // The last position is inclusive and cut to the file's end: "900-2000" of 1000 bytes ends at
  // 999, giving {900, 100}.
  std::int64_t end = *last < size ? *last : size - 1;
  return {element_kind::range, {*first, end - *first + 1}};
}

// Overlapping ranges are allowed, so their total is capped by the size to keep one request
// from asking for the same bytes many times over.
bool exceeds_size(const std::vector<byte_range>& ranges, std::int64_t size) {
  std::int64_t total = 0;
  for (const auto& r : ranges) {
    // Comparing with what is left avoids overflowing the sum. For 1000 bytes, "0-599,500-999"
    // takes 600, then 500 exceeds the remaining 400.
    if (r.length > size - total) return true;
    total += r.length;
  }
  return false;
}

}  // namespace

range_plan plan_ranges(std::string_view header, std::int64_t size) {
  if (header.empty()) return {};
  if (header.substr(0, unit_prefix.size()) != unit_prefix) return {range_outcome::invalid, {}};

  std::vector<byte_range> ranges;
  bool dropped = false;
  std::string_view rest = header.substr(unit_prefix.size());
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view element = trim_range_blanks(rest.substr(0, comma));
    // Empty elements are passed over, so "bytes=0-1,,5-6" yields two ranges.
    if (!element.empty()) {
      element_result e = parse_element(element, size);
      if (e.kind == element_kind::invalid) return {range_outcome::invalid, {}};
      if (e.kind == element_kind::dropped) dropped = true;
      if (e.kind == element_kind::range) ranges.push_back(e.range);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  // Without a dropped element the list held only blanks and commas, as in "bytes=,", and the whole
  // file is the answer.
  if (ranges.empty()) return {dropped ? range_outcome::no_overlap : range_outcome::whole_file, {}};
  if (exceeds_size(ranges, size)) return {};
  return {range_outcome::partial, std::move(ranges)};
}

std::string content_range(const byte_range& r, std::int64_t size) {
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last()) + "/" +
         std::to_string(size);
}

std::string unsatisfied_content_range(std::int64_t size) {
  return "bytes */" + std::to_string(size);
}

}  // namespace rp::static_files
