#include "base/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace rp::base {
namespace {

struct code_point_range {
  char32_t lo;
  char32_t hi;
};

constexpr code_point_range printable_ranges[] = {
#include "base/printable_ranges.inc"
};

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += hex_digits[(value >> shift) & 0xf];
  }
}

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  append_hex(out, byte, 2);
}

// Characters written as a backslash and a letter, and the letter for each.
constexpr std::string_view backslash_escaped = "\"\\\a\b\f\n\r\t\v";
constexpr std::string_view escape_letters = "\"\\abfnrtv";

// Writes an ASCII character, escaped where a double-quoted string needs it.
void append_ascii(std::string& out, unsigned char c) {
  if (const std::size_t at = backslash_escaped.find(static_cast<char>(c));
      at != std::string_view::npos) {
    out += '\\';
    out += escape_letters[at];
  } else if (c < 0x20) {
    append_byte_escape(out, c);
  } else if (c == 0x7f) {
    out += "\\u007f";
  } else {
    out += static_cast<char>(c);
  }
}

// Printable ASCII that a double-quoted string keeps as it is.
bool is_plain_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

bool is_continuation(unsigned char c) {
  return (c & 0xc0) == 0x80;
}

// Decodes one multi-byte UTF-8 sequence at the start of `text`. Returns its length, or 0 when the
// sequence is invalid: a stray continuation byte, an overlong form, a surrogate, a value above
// U+10FFFF or a truncated sequence.
std::size_t decode_utf8(std::string_view text, char32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  // The second byte's range rules out overlong forms, surrogates and values above U+10FFFF.
  unsigned char second_lo = 0x80;
  unsigned char second_hi = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code_point = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code_point = lead & 0x0f;
    if (lead == 0xe0) second_lo = 0xa0;
    if (lead == 0xed) second_hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xf0) second_lo = 0x90;
    if (lead == 0xf4) second_hi = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < second_lo || second > second_hi) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!is_continuation(c)) return 0;
    code_point = (code_point << 6) | (c & 0x3f);
  }
  return length;
}

void append_code_point(std::string& out, std::string_view encoded, char32_t code_point) {
  if (is_printable(code_point)) {
    out += encoded;
  } else if (code_point <= 0xffff) {
    out += "\\u";
    append_hex(out, code_point, 4);
  } else {
    out += "\\U";
    append_hex(out, code_point, 8);
  }
}

constexpr std::array<std::uint64_t, 10> powers_of_ten = {
    1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000};

// Writes value / 10^digits as a decimal number without trailing zeros in the fraction.
void append_decimal(std::string& out, std::uint64_t value, int digits) {
  const std::uint64_t scale = powers_of_ten[digits];
  append_number(out, value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  out += '.';
  append_number(out, fraction, static_cast<std::size_t>(digits));
}

}  // namespace

void append_number(std::string& out, std::uint64_t value, std::size_t width, char fill) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  const auto length = static_cast<std::size_t>(end - digits);
  if (length < width) out.append(width - length, fill);
  out.append(digits, length);
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of printable ASCII, most of any path, go out whole.
    std::size_t plain = i;
    while (plain < text.size() && is_plain_ascii(static_cast<unsigned char>(text[plain])))
      ++plain;
    out.append(text, i, plain - i);
    i = plain;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      append_ascii(out, c);
      ++i;
      continue;
    }
    char32_t code_point = 0;
    const std::size_t length = decode_utf8(text.substr(i), code_point);
    if (length == 0) {
      // Only the offending byte is escaped; decoding picks up again at the next one.
      append_byte_escape(out, c);
      ++i;
      continue;
    }
    append_code_point(out, text.substr(i, length), code_point);
    i += length;
  }
  out += '"';
}

bool is_printable(char32_t code_point) {
  const auto* it = std::upper_bound(
      std::begin(printable_ranges), std::end(printable_ranges), code_point,
      [](char32_t value, const code_point_range& range) { return value < range.lo; });
  return it != std::begin(printable_ranges) && code_point <= std::prev(it)->hi;
}

std::string format_duration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) return "0s";
  // Unsigned negation keeps the most negative duration representable.
  const std::uint64_t magnitude =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string out = count < 0 ? "-" : "";
  if (magnitude < 1'000) {
    append_number(out, magnitude);
    out += "ns";
  } else if (magnitude < 1'000'000) {
    append_decimal(out, magnitude, 3);
    out += "\xc2\xb5s";  // U+00B5 MICRO SIGN in UTF-8
  } else if (magnitude < 1'000'000'000) {
    append_decimal(out, magnitude, 6);
    out += "ms";
  } else {
    const std::uint64_t whole_seconds = magnitude / 1'000'000'000;
    const std::uint64_t hours = whole_seconds / 3600;
    const std::uint64_t minutes = whole_seconds / 60 % 60;
    if (hours > 0) {
      append_number(out, hours);
      out += 'h';
    }
    if (hours > 0 || minutes > 0) {
      append_number(out, minutes);
      out += 'm';
    }
    append_decimal(out, magnitude % 60'000'000'000, 9);
    out += "s";
  }
  return out;
}

std::string errno_text(int error_number) {
  // strerrordesc_np neither depends on the locale nor shares a buffer between threads.
  const char* description = strerrordesc_np(error_number);
  std::string text =
      description != nullptr ? description : "Unknown error " + std::to_string(error_number);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool is_system_error(std::error_code ec) {
  // The networking library reports system errors under a category of its own.
  return ec.category() == std::system_category() ||
         std::string_view(ec.category().name()) == "asio.system";
}

std::string error_text(std::error_code ec) {
  return is_system_error(ec) ? errno_text(ec.value()) : ec.message();
}

}  // namespace rp::base
