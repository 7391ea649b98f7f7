/*
 * Turns the bytes of an HTTP/1 request head into a request_head. The end of the head is located
 * first, so parsing proper runs only on a complete head: request line, then header lines, then the
 * Host, framing and connection facts derived from the collected headers. Those last steps depend
 * on their order, because framing removes headers that an earlier check reads and sets the body
 * length that a later one needs. A failure at any step travels up as a fault, which
 * parse_request_head copies into its result.
 */
#include "http/request_parser.h"

#include <limits>
#include <utility>

#include "http/ascii.h"
#include "http/url.h"

namespace rp::http {
namespace {

struct fault {
  head_error kind = head_error::none;
  std::string reason;

  bool ok() const { return kind == head_error::none; }
};

fault bad_request(std::string reason = {}) {
  return {head_error::bad_request, std::move(reason)};
}

// Where the head lies in the input: after the empty lines that may come first, up to and
// including the empty line that ends it.
struct head_span {
  head_parse_result::state outcome = head_parse_result::state::partial;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A CR that is the last byte so far stops the skip, since its LF may not have arrived; the next
// call starts again from the beginning of the input and can skip the pair then.
std::size_t skip_leading_empty_lines(std::string_view in) {
  std::size_t pos = 0;
  while (pos < in.size()) {
    if (in[pos] == '\n') {
      pos += 1;
    } else if (in[pos] == '\r' && pos + 1 < in.size() && in[pos + 1] == '\n') {
      pos += 2;
    } else {
      break;
    }
  }
  return pos;
}

// Bytes past the limit are never looked at: a head that has not ended within it is too large
// whatever follows.
head_span locate_head(std::string_view input) {
  using state = head_parse_result::state;
  std::string_view in = input.substr(0, max_request_head_bytes);
  head_span span;
  span.begin = skip_leading_empty_lines(in);
  span.end = find_head_end(in, span.begin);
  if (span.end != std::string_view::npos) {
    span.outcome = state::complete;
  } else if (input.size() >= max_request_head_bytes) {
    span.outcome = state::error;
  }
  return span;
}

// "HTTP/" DIGIT "." DIGIT, as RFC 9112 section 2.3 has it.
bool parse_version(std::string_view version, int& major, int& minor) {
  // The two usual versions take a short way round the general check below; they differ only in the
  // last digit.
  if (version == "HTTP/1.1" || version == "HTTP/1.0") {
    major = 1;
    minor = version.back() - '0';
    return true;
  }
  if (version.size() != 8 || !version.starts_with("HTTP/") || !is_digit(version[5]) ||
      version[6] != '.' || !is_digit(version[7])) {
    return false;
  }
  major = version[5] - '0';
  minor = version[7] - '0';
  return true;
}

// Splits at the first two spaces, so a further space lands in the version and fails its check:
// "GET /a b HTTP/1.1" leaves "b HTTP/1.1". The version is judged before the target is parsed, so
// an unsupported version is reported even when the target is malformed too.
fault parse_request_line(std::string_view line, request_head& out) {
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return bad_request();
  std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return bad_request();
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  if (!is_token(method)) return bad_request();
  if (!parse_version(line.substr(second + 1), out.proto_major, out.proto_minor)) {
    return bad_request();
  }
  if (out.proto_major != 1) {
    return {head_error::version_not_supported, "unsupported protocol version"};
  }
  out.method.assign(method);
  out.target.assign(target);
  if (!parse_request_target(target, method == "CONNECT", out.url)) return bad_request();
  return {};
}

bool valid_field_value(std::string_view value) {
  return !has_control_byte(value);
}

// header_map looks names up one by one, so each new name costs a pass over those before it;
// bounding the distinct names keeps a head of many tiny lines from costing quadratic time.
constexpr std::size_t max_header_names = 1000;

// The Host lines, kept out of the header map, which never holds them.
struct host_lines {
  // Every Host line is counted but only the first value is kept, which is enough because take_host
  // refuses a count above one.
  std::size_t count = 0;
  std::string first;
};

// One header line being read; obs-fold continuation lines (RFC 9112 section 5.2) join it.
class pending_field {
 public:
  // An empty name_ stands for "no field pending"; flush_into resets it to that.
  bool active() const { return !name_.empty(); }

  fault start(std::string_view line) {
    std::size_t colon = name_reader_.read(line);
    if (colon == std::string_view::npos) return bad_request();
    name_ = name_reader_.raw();
    // The value stays a view, so an unfolded line is not gathered in folded_; that buffer takes
    // over at the first continuation with content.
    value_ = trim(line.substr(colon + 1));
    is_folded_ = false;
    if (!valid_field_value(value_)) return bad_request("invalid header value");
    return {};
  }

  fault fold(std::string_view line) {
    std::string_view piece = trim(line);
    if (!valid_field_value(piece)) return bad_request("invalid header value");
    if (piece.empty()) return {};
    if (!is_folded_) {
      folded_.assign(value_);
      is_folded_ = true;
    }
    // The separating space is added only after existing text: "a" continued by " b" gives "a b",
    // while an empty value continued by " b" gives "b".
    if (!folded_.empty()) folded_.push_back(' ');
    folded_.append(piece);
    return {};
  }

  void flush_into(header_map& headers, host_lines& hosts) {
    const std::string_view value = is_folded_ ? std::string_view(folded_) : value_;
    if (iequals(name_, "Host")) {
      if (hosts.count++ == 0) hosts.first.assign(value);
    } else {
      headers.add(name_reader_.name(), value);
    }
    name_ = {};
  }

 private:
  field_name_reader name_reader_;
  std::string_view name_;
  std::string_view value_;
  std::string folded_;
  bool is_folded_ = false;
};

// A field is stored only once the next line shows that it is not continued, so each flush comes
// one line late. The empty line that ends the head flushes the last field before the function
// returns.
fault read_fields(std::string_view rest, header_map& headers, host_lines& hosts) {
  pending_field field;
  for (;;) {
    std::string_view line;
    if (!next_line(rest, line)) return bad_request();
    bool folded = !line.empty() && is_blank(line.front());
    // A continuation line needs a field to join, so one directly after the request line is
    // refused.
    if (folded && !field.active()) return bad_request();
    if (!folded && field.active()) {
      field.flush_into(headers, hosts);
      // Host counts as one name although the map does not hold it. A total of 1000 passes; the
      // next new name is refused.
      if (headers.fields().size() + (hosts.count > 0 ? 1 : 0) > max_header_names) {
        return {head_error::too_large, "too many header fields"};
      }
    }
    if (line.empty()) return {};
    if (fault f = folded ? field.fold(line) : field.start(line); !f.ok()) return f;
  }
}

bool is_host_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// The host of an absolute target wins over the Host header, yet the header's characters are still
// checked. Only requests below HTTP/1.1 and CONNECT may come without a Host line; an empty Host
// value counts as present.
fault take_host(const host_lines& hosts, request_head& out) {
  if (hosts.count > 1) return bad_request("too many Host headers");
  if (hosts.count == 0) {
    if (out.proto_at_least(1, 1) && out.method != "CONNECT") {
      return bad_request("missing required Host header");
    }
    out.host = out.url.host;
    return {};
  }
  for (unsigned char c : hosts.first) {
    if (!is_host_char(c)) return bad_request("malformed Host header");
  }
  out.host = out.url.host.empty() ? hosts.first : out.url.host;
  return {};
}

// Repeated lines must agree as text: "5" and "5" collapse into one, "5" and "05" are refused.
// Without the header, content_length keeps its default of 0.
fault take_content_length(request_head& out) {
  const header_values& lines = out.headers.values("Content-Length");
  if (lines.empty()) return {};
  for (const std::string& line : lines) {
    if (line != lines.front()) return bad_request();
  }
  if (!parse_decimal(lines.front(), out.content_length)) return bad_request();
  // The value is copied out first, since `lines` may refer into the very map that set changes.
  if (lines.size() > 1) out.headers.set("Content-Length", std::string(lines.front()));
  return {};
}

// RFC 9112 section 6.3: chunked wins over Content-Length. HTTP/1.0 has no transfer codings.
fault take_framing(request_head& out) {
  if (!out.proto_at_least(1, 1)) {
    out.headers.remove("Transfer-Encoding");
    return take_content_length(out);
  }
  const header_values& codings = out.headers.values("Transfer-Encoding");
  if (codings.empty()) return take_content_length(out);
  // Two lines are refused even if both say "chunked", and a list such as "gzip, chunked" is
  // compared as a whole and found unsupported.
  if (codings.size() > 1) return bad_request();
  if (!iequals(codings.front(), "chunked")) {
    return {head_error::unsupported_transfer_code,
            "unsupported transfer encoding: \"" + codings.front() + "\""};
  }
  out.transfer_encoding = {"chunked"};
  out.content_length = -1;
  // With both headers gone, the framing is described only by transfer_encoding and content_length.
  out.headers.remove("Transfer-Encoding");
  out.headers.remove("Content-Length");
  return {};
}

bool any_line_has_token(const header_map& headers, std::string_view name, std::string_view token) {
  for (const std::string& value : headers.values(name)) {
    if (has_token(value, token)) return true;
  }
  return false;
}

// From HTTP/1.1 on, a connection stays open unless "close" is given; below that it closes unless
// "keep-alive" is given, and "close" wins over both. This must run after take_framing: the -1 of a
// chunked body is what lets expect_continue be true for it.
void take_connection_options(request_head& out) {
  if (out.proto_at_least(1, 1)) {
    out.close = any_line_has_token(out.headers, "Connection", "close");
  } else {
    out.close = any_line_has_token(out.headers, "Connection", "close") ||
                !any_line_has_token(out.headers, "Connection", "keep-alive");
  }
  out.expect_continue = out.proto_at_least(1, 1) && out.content_length != 0 &&
                        iequals(out.headers.get("Expect"), "100-continue");
}

// Transfer-Encoding beside Content-Length, or on HTTP/1.0, is framing that some peer may have
// read differently (RFC 9112 section 6.1): the connection closes after the request, so that
// nothing behind it is read as another request.
bool has_doubtful_framing(const request_head& out) {
  return out.headers.has("Transfer-Encoding") &&
         (!out.proto_at_least(1, 1) || out.headers.has("Content-Length"));
}

fault parse_head(std::string_view head, request_head& out) {
  std::string_view line;
  if (!next_line(head, line)) return bad_request();
  if (fault f = parse_request_line(line, out); !f.ok()) return f;
  host_lines hosts;
  if (fault f = read_fields(head, out.headers, hosts); !f.ok()) return f;
  if (fault f = take_host(hosts, out); !f.ok()) return f;
  // Read before take_framing, which removes the headers this test looks for, and applied after
  // take_connection_options, which assigns `close` outright and would overwrite it.
  const bool doubtful_framing = has_doubtful_framing(out);
  if (fault f = take_framing(out); !f.ok()) return f;
  take_connection_options(out);
  if (doubtful_framing) out.close = true;
  return {};
}

}  // namespace

head_parse_result parse_request_head(std::string_view input, request_head& out) {
  head_parse_result result;
  head_span span = locate_head(input);
  result.outcome = span.outcome;
  if (span.outcome == head_parse_result::state::error) {
    result.error = head_error::too_large;
    result.reason = "request head too large";
  }
  if (span.outcome != head_parse_result::state::complete) return result;

  // `out` is reset only here, so a partial or too large head leaves it untouched, while a head
  // that fails in parse_head can leave it partly filled.
  out = request_head{};
  fault f = parse_head(input.substr(span.begin, span.end - span.begin), out);
  if (!f.ok()) {
    result.outcome = head_parse_result::state::error;
    result.error = f.kind;
    result.reason = std::move(f.reason);
    return result;
  }
  // span.end counts from the start of the input, so the skipped empty lines are included.
  result.consumed = span.end;
  return result;
}

}  // namespace rp::http
