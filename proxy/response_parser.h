#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_map.h"

namespace rp::proxy {

// The most bytes an upstream's status line and header block may take, the final empty line
// included.
inline constexpr std::size_t max_response_head_bytes = 10'485'760;

// Distinct header names accepted in one answer head. header_map finds names by a linear
// search, so an unbounded number of names would make a large head cost quadratic time.
inline constexpr std::size_t max_response_header_names = 1000;

// What the client learns from an upstream's status line and header block.
struct response_head {
  int proto_major = 1;
  int proto_minor = 1;
  int status = 0;
  std::string reason;  // as sent; may be empty
  // Every header line except Transfer-Encoding, which `chunked` stands for. Names canonical,
  // obs-fold continuations joined with one blank, values trimmed of blanks and tabs. Equal
  // Content-Length lines are collapsed into one; with chunked framing Content-Length is gone.
  http::header_map headers;
  // The Content-Length value; -1 when the answer gives none or is chunked.
  std::int64_t content_length = -1;
  bool chunked = false;
  // The upstream will close the connection after this answer: a "close" token in Connection,
  // an HTTP/1.0 answer without "keep-alive", or an HTTP/1.0 answer with a transfer coding
  // (RFC 9112 section 6.1).
  bool close = false;
  // The names the "Trailer" lines announce: split at commas, trimmed, canonical, each once.
  std::vector<std::string> trailer_names;
};

struct response_parse_result {
  enum class state { complete, partial, error };
  state outcome = state::partial;
  // Bytes of the input that make up the head, its final empty line included, when complete.
  std::size_t consumed = 0;
  // When partial: where the next call, with the same bytes and more after them, may resume
  // looking for the end of the head (its `scan_from`).
  std::size_t scanned = 0;
  // When error: the failure's text.
  std::string error;
};

// Parses one HTTP/1.x answer head from the start of `input` into `out`, which is replaced only
// by a complete head that parses. Pure: a partial result is retried with more bytes, passing the
// previous result's `scanned` as `scan_from` so that a head arriving in small pieces is
// scanned once. Lines end in CRLF or a bare LF. Bytes after the head (a body, the next answer)
// are not consumed. An interim answer (1xx) is one head like any other: the caller loops.
response_parse_result parse_response_head(std::string_view input, response_head& out,
                                          std::size_t scan_from = 0);

// An interim answer, read and dropped before the final one: 100 to 199, except 101, which
// ends the exchange with a protocol switch.
bool is_interim(int status);

// Whether an answer with this status, to a request with this method, carries a body at all
// (RFC 9112 section 6.3): none for HEAD requests, 1xx, 204 and 304.
bool body_expected(int status, std::string_view request_method);

enum class body_framing {
  none,         // nothing follows the head
  length,       // exactly content_length bytes (possibly 0)
  chunked,      // chunked coding, then trailers
  until_close,  // everything up to the end of the connection, which cannot be reused
};

body_framing response_framing(const response_head& head, std::string_view request_method);

}  // namespace rp::proxy
