#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace rp::http {

// ASCII helpers for protocol text, which is compared and trimmed byte by byte, never by locale.

inline bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

inline char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Equal when ASCII letters are compared without regard to case.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Header names are held and mostly looked up in one spelling, their canonical one.
  if (a == b) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

inline bool is_control_byte(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

// True when the text holds a control byte other than HTAB: one below 0x20, or DEL. Every field
// value of every head passes here, so eight bytes are looked at together, and one by one only
// in a group that may hold one (a tab does too).
inline bool has_control_byte(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t group;
    std::memcpy(&group, text.data() + at, sizeof group);
    const std::uint64_t below_space = (group - ones * 0x20) & ~group & high_bits;
    const std::uint64_t del_cleared = group ^ (ones * 0x7f);
    const std::uint64_t del = (del_cleared - ones) & ~del_cleared & high_bits;
    if ((below_space | del) == 0) continue;
    for (std::size_t i = at; i < at + 8; ++i) {
      if (is_control_byte(static_cast<unsigned char>(text[i]))) return true;
    }
  }
  for (; at < text.size(); ++at) {
    if (is_control_byte(static_cast<unsigned char>(text[at]))) return true;
  }
  return false;
}

// A line break inside a field value would end its line early on the wire: each CR and LF from
// `from` on becomes a blank.
inline void blank_line_breaks(std::string& text, std::size_t from) {
  // Nearly every value is free of them, which the eight-byte check finds cheapest.
  if (!has_control_byte(std::string_view(text).substr(from))) return;
  for (char breaking : {'\r', '\n'}) {
    for (std::size_t at = text.find(breaking, from); at != std::string::npos;
         at = text.find(breaking, at + 1))
      text[at] = ' ';
  }
}

// Without blanks and tabs at either end.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back()))
    s.remove_suffix(1);
  return s;
}

// The next line of a complete head without its terminator; CRLF and a bare LF both end a line.
// Returns false when the line holds a CR anywhere else.
inline bool next_line(std::string_view& rest, std::string_view& line) {
  std::size_t lf = rest.find('\n');
  line = rest.substr(0, lf);
  rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.find('\r') == std::string_view::npos;
}

// The offset just past the empty line (LF LF or LF CR LF) that ends a message head, looking at
// line feeds from `from` on; npos while the head has not ended within `text`. Only line feeds
// are searched for, so a head that arrives in pieces costs one memchr pass per retry.
inline std::size_t find_head_end(std::string_view text, std::size_t from = 0) {
  for (std::size_t lf = text.find('\n', from); lf != std::string_view::npos;
       lf = text.find('\n', lf + 1)) {
    std::string_view after = text.substr(lf + 1, 2);
    if (after.starts_with('\n')) return lf + 2;
    if (after == "\r\n") return lf + 3;
  }
  return std::string_view::npos;
}

// A non-negative decimal number of digits only, within int64; false for anything else.
inline bool parse_decimal(std::string_view text, std::int64_t& number) {
  if (text.empty()) return false;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    int digit = c - '0';
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  number = value;
  return true;
}

}  // namespace rp::http
