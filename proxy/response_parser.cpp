/*
 * Turns the bytes received so far from an upstream into a parsed answer head, or reports that more
 * are needed or that they are bad. parse_response_head first has the end of the head located, then
 * hands just that block to parse_head, which reads the status line, collects the fields and
 * derives connection, framing and trailer facts from them. The steps that can fail return a text,
 * empty meaning success. take_connection must run before take_framing, which may still force
 * `close` to true.
 */
#include "proxy/response_parser.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "http/ascii.h"

namespace rp::proxy {
namespace {

using http::has_control_byte;
using http::iequals;
using http::is_blank;
using http::is_digit;
using http::next_line;
using http::parse_decimal;
using http::trim;

using state = response_parse_result::state;

// Text from the upstream quoted into a failure: a whole line may be megabytes long, and the
// failure ends up in one log line.
std::string quoted_excerpt(std::string_view text) {
  constexpr std::size_t max_excerpt = 256;
  if (text.size() <= max_excerpt) return base::quote(text);
  return base::quote(text.substr(0, max_excerpt)) + "...";
}

// `end` is a byte count only when the outcome is complete; otherwise it holds npos. `scanned`
// stays 0 for a complete head.
struct head_span {
  state outcome = state::partial;
  std::size_t end = 0;
  std::size_t scanned = 0;
};

// Finds the empty line that ends the head. Bytes past the limit are never looked at: a head
// that has not ended within it is too large whatever follows.
head_span locate_head(std::string_view input, std::size_t scan_from) {
  std::string_view in = input.substr(0, max_response_head_bytes);
  head_span span;
  span.end = http::find_head_end(in, scan_from);
  if (span.end != std::string_view::npos) {
    span.outcome = state::complete;
    return span;
  }
  // No end was found, so input that fills the window is already a failure; shorter input stays
  // partial.
  if (input.size() >= max_response_head_bytes) span.outcome = state::error;
  // A line feed in the last two bytes may yet turn out to end the head.
  span.scanned = in.size() < 2 ? 0 : in.size() - 2;
  return span;
}

// "HTTP/1." DIGIT: other major versions do not speak this framing.
bool parse_version(std::string_view version, response_head& out) {
  // The size test comes first so that version[7] exists. "HTTP/1.1" gives minor version 1, while
  // "HTTP/1.10" is refused.
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || !is_digit(version[7])) {
    return false;
  }
  out.proto_major = 1;
  out.proto_minor = version[7] - '0';
  return true;
}

// Three digits keep the sum within 0 to 999: "204" gives 200 + 0 + 4. "099" is refused, though
// `status` has been written by then.
bool parse_status_code(std::string_view code, int& status) {
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), is_digit)) return false;
  status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  return status >= 100;
}

// status-line = HTTP-version SP status-code SP [ reason-phrase ] (RFC 9112 section 4); the
// blank before an absent reason may be missing too.
std::string parse_status_line(std::string_view line, response_head& out) {
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || has_control_byte(line) ||
      !parse_version(line.substr(0, blank), out)) {
    return "malformed HTTP response " + quoted_excerpt(line);
  }
  std::string_view rest = line.substr(blank + 1);
  // With no second blank this is npos and substr takes the whole rest, so "HTTP/1.1 200" yields
  // the code "200" and an empty reason. For "404 Not Found" it is 3, and the reason starts at
  // offset 4.
  std::size_t reason_blank = rest.find(' ');
  std::string_view code = rest.substr(0, reason_blank);
  if (!parse_status_code(code, out.status)) {
    return "malformed HTTP status code " + quoted_excerpt(code);
  }
  if (reason_blank != std::string_view::npos) out.reason.assign(rest.substr(reason_blank + 1));
  return {};
}

std::string malformed_field(std::string_view line) {
  return "malformed HTTP response header " + quoted_excerpt(line);
}

// One header line being read; obs-fold continuation lines (RFC 9112 section 5.2) join it. The
// value is copied only when a continuation line makes it differ from the bytes of the head.
class pending_field {
 public:
  bool active() const { return !name_.empty(); }

  std::string start(std::string_view line) {
    std::size_t colon = name_reader_.read(line);
    if (colon == std::string_view::npos) return malformed_field(line);
    name_ = name_reader_.raw();
    value_ = trim(line.substr(colon + 1));
    if (has_control_byte(value_)) return malformed_field(line);
    folded_ = false;
    return {};
  }

  // A continuation that is empty after trimming adds nothing and causes no copy. Otherwise "a"
  // followed by "  b" becomes "a b".
  std::string fold(std::string_view line) {
    std::string_view piece = trim(line);
    if (has_control_byte(piece)) return malformed_field(line);
    if (piece.empty()) return {};
    if (!folded_) {
      // One pending_field serves the whole block, so assign also replaces text left from an
      // earlier folded field.
      joined_.assign(value_);
      folded_ = true;
    }
    if (!joined_.empty()) joined_.push_back(' ');
    joined_.append(piece);
    return {};
  }

  // Adds the line; false once the head names more than max_response_header_names headers.
  bool flush_into(http::header_map& headers) {
    name_ = {};
    headers.add(name_reader_.name(), folded_ ? std::string_view(joined_) : value_);
    // Repeated lines of one name share an entry, so they do not use up the limit.
    return headers.fields().size() <= max_response_header_names;
  }

 private:
  http::field_name_reader name_reader_;
  std::string_view name_;
  std::string_view value_;  // in the head
  std::string joined_;      // with its continuation lines, once it has any
  bool folded_ = false;
};

// A field can be added only once the next line is known not to continue it, so a line that is no
// continuation first flushes the pending one. The empty line that ends the head does this too,
// which is how the last field gets in before the loop breaks.
std::string read_fields(std::string_view rest, http::header_map& headers) {
  pending_field field;
  for (;;) {
    std::string_view line;
    if (!next_line(rest, line)) return malformed_field(line);
    bool folded = !line.empty() && is_blank(line.front());
    if (folded && !field.active()) return malformed_field(line);
    if (!folded && field.active() && !field.flush_into(headers)) {
      return "upstream response has more than " + std::to_string(max_response_header_names) +
             " header names";
    }
    if (line.empty()) break;
    if (std::string e = folded ? field.fold(line) : field.start(line); !e.empty()) return e;
  }
  return {};
}

// With no such line content_length keeps its -1. Repeated lines are compared as text, so "5" and
// "05" count as a conflict.
std::string take_content_length(response_head& out) {
  const http::header_values& lines = out.headers.values("Content-Length");
  if (lines.empty()) return {};
  for (const std::string& line : lines) {
    if (line != lines.front()) {
      return "conflicting Content-Length values " + quoted_excerpt(lines.front()) + " and " +
             quoted_excerpt(line);
    }
  }
  if (!parse_decimal(lines.front(), out.content_length)) {
    return "bad Content-Length " + quoted_excerpt(lines.front());
  }
  // The value is copied before set runs, because set replaces the lines it is read from.
  if (lines.size() > 1) out.headers.set("Content-Length", std::string(lines.front()));
  return {};
}

std::string joined(const http::header_values& values) {
  std::string s;
  for (const std::string& v : values) {
    if (!s.empty()) s += ", ";
    s += v;
  }
  return s;
}

// Chunked is the only transfer coding this client decodes; with it, Content-Length is
// ignored and dropped (RFC 9112 section 6.3).
std::string take_framing(response_head& out) {
  const http::header_values& codings = out.headers.values("Transfer-Encoding");
  if (codings.empty()) return take_content_length(out);
  // "gzip, chunked" is refused, whether it comes on one line or split over two.
  if (codings.size() != 1 || !iequals(codings.front(), "chunked")) {
    return "unsupported transfer encoding: " + quoted_excerpt(joined(codings));
  }
  out.chunked = true;
  out.content_length = -1;
  out.headers.remove("Transfer-Encoding");
  out.headers.remove("Content-Length");
  // This overrides a keep-alive that take_connection accepted.
  if (out.proto_minor == 0) out.close = true;
  return {};
}

bool any_line_has_token(const http::header_map& headers, std::string_view name,
                        std::string_view token) {
  const http::header_values& lines = headers.values(name);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return http::has_token(line, token); });
}

// HTTP/1.0 closes unless told to stay open; later minor versions stay open unless told to close.
// With no Connection line, a 1.0 answer gives true and a 1.1 answer false.
void take_connection(response_head& out) {
  if (out.proto_minor == 0) {
    out.close = !any_line_has_token(out.headers, "Connection", "keep-alive");
  } else {
    out.close = any_line_has_token(out.headers, "Connection", "close");
  }
}

// `seen` catches duplicates after the names are made canonical, while the vector keeps the order
// of first appearance.
void take_trailer_names(response_head& out) {
  std::unordered_set<std::string> seen;
  for (std::string_view line : out.headers.values("Trailer")) {
    while (!line.empty()) {
      std::size_t comma = line.find(',');
      std::string_view element = trim(line.substr(0, comma));
      // The line shrinks before the empty test, so "a,,b" moves past its empty element instead of
      // looping on it.
      line.remove_prefix(comma == std::string_view::npos ? line.size() : comma + 1);
      if (element.empty()) continue;
      std::string name = http::canonical_header_key(element);
      if (seen.insert(name).second) out.trailer_names.push_back(std::move(name));
    }
  }
}

std::string parse_head(std::string_view head, response_head& out) {
  std::string_view line;
  if (!next_line(head, line)) return "malformed HTTP response " + quoted_excerpt(line);
  if (std::string e = parse_status_line(line, out); !e.empty()) return e;
  if (std::string e = read_fields(head, out.headers); !e.empty()) return e;
  take_connection(out);
  if (std::string e = take_framing(out); !e.empty()) return e;
  take_trailer_names(out);
  return {};
}

}  // namespace

response_parse_result parse_response_head(std::string_view input, response_head& out,
                                          std::size_t scan_from) {
  response_parse_result result;
  head_span span = locate_head(input, scan_from);
  result.outcome = span.outcome;
  result.scanned = span.scanned;
  if (span.outcome == state::error) {
    result.error = "upstream response head exceeded " + std::to_string(max_response_head_bytes) +
                   " bytes; aborted";
  }
  if (span.outcome != state::complete) return result;

  // Starting from a fresh head keeps values of an earlier answer in `out` from mixing with this
  // one.
  response_head head;
  std::string error = parse_head(input.substr(0, span.end), head);
  if (!error.empty()) {
    result.outcome = state::error;
    result.error = std::move(error);
    return result;
  }
  out = std::move(head);
  result.consumed = span.end;
  return result;
}

bool is_interim(int status) {
  return status >= 100 && status <= 199 && status != 101;
}

bool body_expected(int status, std::string_view request_method) {
  if (request_method == "HEAD") return false;
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// The order decides: an answer to HEAD gives none even if it states a length of 500. A
// Content-Length of 0 gives length, since -1 marks an absent one; with neither length nor chunked
// coding, the body runs until the connection closes.
body_framing response_framing(const response_head& head, std::string_view request_method) {
  if (!body_expected(head.status, request_method)) return body_framing::none;
  if (head.chunked) return body_framing::chunked;
  if (head.content_length >= 0) return body_framing::length;
  return body_framing::until_close;
}

}  // namespace rp::proxy
