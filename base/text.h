#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace rp::base {

// The text in double quotes with escapes: a backslash before '"' and '\'; \a \b \f \n \r \t \v
// for those controls; \xNN for other bytes below 0x20 and for each byte that is not part of
// valid UTF-8; \uNNNN or \UNNNNNNNN for other non-printable characters; everything else kept.
std::string quote(std::string_view text);
// The same, appended to `out`.
void append_quoted(std::string& out, std::string_view text);

// True for a printable code point: a letter, mark, number, punctuation or symbol, or the ASCII
// blank.
bool is_printable(char32_t code_point);

// Appends the number in decimal, right-aligned in at least `width` characters by `fill`, as
// printf's "%3d" (fill ' ') or "%02u" (fill '0') would.
void append_number(std::string& out, std::uint64_t value, std::size_t width = 0, char fill = '0');

// A duration as text: "0s", "750ns", "1.5µs", "12.345ms", "1.5s", "1m15s", "1h0m0s".
std::string format_duration(std::chrono::nanoseconds d);

// The system's message for an errno value with its first letter in lower case, as error texts
// of this program quote it ("connection refused", "address already in use").
std::string errno_text(int error_number);

// True when the error is an operating-system error number, whichever library reported it.
bool is_system_error(std::error_code ec);

// The error's text: errno_text for operating-system errors, else the error's own message.
std::string error_text(std::error_code ec);

}  // namespace rp::base
