#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/header_map.h"

namespace rp::server {

// What decides the framing of an HTTP/1.x answer, known when its head is written.
struct framing_input {
  std::string_view method;
  int proto_major = 1;
  int proto_minor = 1;
  // The request asked to close the connection, or is HTTP/1.0 without keep-alive.
  bool request_close = false;
  // An HTTP/1.0 request that asked for keep-alive.
  bool wants_10_keep_alive = false;
  int status = 200;
  // The handler has returned, so `first_body` is the whole body.
  bool handler_done = false;
  // The first body bytes, up to the 2048 held back before the framing is chosen.
  std::string_view first_body;
  // The length the handler declared in "Content-Length", or -1.
  std::int64_t declared_length = -1;
  // The connection is to be closed after this answer for reasons of its own.
  bool close_after_reply = false;
};

struct framing {
  bool chunking = false;
  bool close_after_reply = false;
  // The body length the head announces, or -1.
  std::int64_t content_length = -1;
};

// Chooses the framing and appends the head to `head`: the status line, the header lines and
// the empty line. The handler's header lines go out sorted by name, then those the server
// adds: Date, Content-Length, Content-Type (sniffed from the first body bytes when missing),
// Connection, Transfer-Encoding. Headers that the framing contradicts are removed from
// `header`.
framing frame_answer(http::header_map& header, const framing_input& in, std::string& head);

// "HTTP/1.x NNN Reason\r\n", with "status code NNN" as the reason of a code without one.
void append_status_line(std::string& out, int proto_minor, int status);

// Header lines sorted by name, each "Name: value\r\n"; line breaks inside a value become
// blanks.
void append_header_lines(std::string& out, const http::header_map& header);

}  // namespace rp::server
