#include "http/chunked.h"

#include <algorithm>
#include <limits>

#include "http/ascii.h"

namespace rp::http {
namespace {

// Extensions are ignored, but a client must not make us buffer without end to find the line's
// end: a chunk-size line may take this many bytes, its line terminator included.
constexpr std::size_t max_size_line_bytes = 4096;
constexpr std::size_t max_trailer_bytes = 1 << 20;
constexpr std::size_t max_size_digits = 16;
// header_map looks names up one by one; bounding the distinct names bounds the time spent.
constexpr std::size_t max_trailer_names = 1000;

struct line_read {
  // Bytes of the line with its terminator; 0 when the input does not hold the whole line.
  std::size_t length = 0;
  bool too_long = false;
  // The line ends in a LF with no CR before it.
  bool bare_lf = false;
  std::string_view text;  // without its terminator
};

// Reads a line that takes at most `max_length` bytes. Every line of a chunked body ends in
// CRLF (RFC 9112 section 7.1); a bare LF is reported, never taken as a line end, so that the
// body cannot be cut into lines in two ways.
line_read read_line(std::string_view in, std::size_t max_length) {
  line_read line;
  std::size_t lf = in.substr(0, max_length).find('\n');
  if (lf == std::string_view::npos) {
    line.too_long = in.size() >= max_length;
    return line;
  }
  line.length = lf + 1;
  line.bare_lf = lf == 0 || in[lf - 1] != '\r';
  line.text = in.substr(0, line.bare_lf ? lf : lf - 1);
  return line;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void skip_blanks(std::string_view& s) {
  while (!s.empty() && is_blank(s.front()))
    s.remove_prefix(1);
}

bool take_char(std::string_view& s, char c) {
  if (!s.starts_with(c)) return false;
  s.remove_prefix(1);
  return true;
}

bool take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_token_char(static_cast<unsigned char>(s[n])))
    ++n;
  s.remove_prefix(n);
  return n > 0;
}

// HTAB, SP, visible ASCII and obs-text: the bytes a quoted-pair may escape (RFC 9110 5.6.4).
bool is_quotable(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

bool take_quoted_string(std::string_view& s) {
  if (!s.starts_with('"')) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      ++i;
      if (i == s.size() || !is_quotable(static_cast<unsigned char>(s[i]))) return false;
    } else if (!is_quotable(c)) {
      return false;
    }
  }
  return false;
}

// *( BWS ";" BWS ext-name [ BWS "=" BWS ext-val ] ), ext-val being a token or a quoted
// string. Blanks stand only where BWS does: none after a name or value that ends the line.
bool valid_extensions(std::string_view rest) {
  while (!rest.empty()) {
    skip_blanks(rest);
    if (!take_char(rest, ';')) return false;
    skip_blanks(rest);
    if (!take_token(rest)) return false;
    std::string_view after_name = rest;
    skip_blanks(rest);
    if (!take_char(rest, '=')) {
      rest = after_name;
      continue;
    }
    skip_blanks(rest);
    if (!take_token(rest) && !take_quoted_string(rest)) return false;
  }
  return true;
}

// chunk-size [ chunk-ext ], the line without its CRLF. Sizes beyond int64 are refused so that
// callers may count body bytes in signed 64-bit integers.
const char* parse_size_line(std::string_view line, std::uint64_t& size) {
  std::size_t digits = 0;
  size = 0;
  for (; digits < line.size() && hex_value(line[digits]) >= 0; ++digits) {
    if (digits == max_size_digits) return "chunk size too large";
    size = size * 16 + static_cast<std::uint64_t>(hex_value(line[digits]));
  }
  if (digits == 0) return "invalid chunk size";
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return "chunk size too large";
  }
  std::string_view extensions = line.substr(digits);
  std::string_view first = extensions;
  skip_blanks(first);
  if (!extensions.empty() && !first.starts_with(';')) return "invalid chunk size";
  if (!valid_extensions(extensions)) return "invalid chunk extension";
  return nullptr;
}

// A trailer field line, "name: value". Folded lines are refused, as RFC 9112 section 5.2
// allows, since the decoder keeps no record of the previous line.
bool add_trailer(std::string_view line, header_map& trailers) {
  std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim(line.substr(colon + 1));
  if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return is_token_char(c); }) ||
      has_control_byte(value)) {
    return false;
  }
  trailers.add(name, value);
  return true;
}

// The CRLF after a chunk's data: sets `used` to its length, or 0 when more input is needed.
const char* read_data_end(std::string_view in, std::size_t& used) {
  used = 0;
  if (in.starts_with("\r\n")) {
    used = 2;
  } else if (!in.empty() && in != "\r") {
    return "chunk data not followed by CRLF";
  }
  return nullptr;
}

}  // namespace

chunked_decoder::step chunked_decoder::feed(std::string_view input, std::size_t max_data) {
  step s;
  const char* error = nullptr;
  while (error == nullptr) {
    std::string_view rest = input.substr(s.consumed);
    switch (state_) {
      case state::size_line: {
        line_read line = read_line(rest, max_size_line_bytes);
        if (line.too_long) {
          error = "chunk size line too long";
          break;
        }
        if (line.length == 0) return s;
        if (line.bare_lf) {
          error = "chunk size line not ended by CRLF";
          break;
        }
        if ((error = parse_size_line(line.text, remaining_)) != nullptr) break;
        s.consumed += line.length;
        state_ = remaining_ == 0 ? state::trailer : state::data;
        break;
      }
      case state::data: {
        s.data = rest.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(
                                    remaining_, std::min(rest.size(), max_data))));
        s.consumed += s.data.size();
        remaining_ -= s.data.size();
        if (remaining_ == 0) state_ = state::data_end;
        return s;
      }
      case state::data_end: {
        std::size_t used = 0;
        if ((error = read_data_end(rest, used)) != nullptr) break;
        if (used == 0) return s;
        s.consumed += used;
        state_ = state::size_line;
        break;
      }
      case state::trailer: {
        line_read line = read_line(rest, max_trailer_bytes - trailer_bytes_);
        if (line.too_long) {
          error = "trailer section too large";
          break;
        }
        if (line.length == 0) return s;
        if (line.bare_lf || (!line.text.empty() && !add_trailer(line.text, trailers_))) {
          error = "invalid trailer line";
          break;
        }
        if (trailers_.fields().size() > max_trailer_names) {
          error = "too many trailer fields";
          break;
        }
        s.consumed += line.length;
        trailer_bytes_ += line.length;
        if (line.text.empty()) state_ = state::done;
        break;
      }
      case state::done:
        s.done = true;
        return s;
      case state::failed:
        error = "malformed chunked encoding";
        break;
    }
  }
  state_ = state::failed;
  s.failed = true;
  s.error = error;
  return s;
}

}  // namespace rp::http
