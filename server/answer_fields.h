#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/header_map.h"

namespace rp::server {

// What decides the fields of a final answer, whatever the protocol, when its head goes out.
struct answer_facts {
  std::string_view method;
  int status = 200;
  // The handler has returned, so `first_body` is the whole body.
  bool handler_done = false;
  // The first body bytes, up to the 2048 held back before the head goes out.
  std::string_view first_body;
  // The length the handler declared in "Content-Length", or -1.
  std::int64_t declared_length = -1;
};

// Fields the server adds after the handler's own; empty when not added. The date and the type
// are this thread's or constant texts: they stay valid until the thread formats another Date,
// so they must be used before the task next suspends.
struct added_fields {
  std::string_view date;
  std::string content_length;
  std::string_view content_type;
};

// The handler's fields that settle an answer's framing, read in one pass over its head before
// any of them is removed. It holds no reference into the map, which removals move.
struct framing_fields {
  // A field, even one without lines.
  bool has_content_type = false;
  bool has_date = false;
  bool has_connection = false;
  bool has_transfer_encoding = false;
  // A non-empty first line.
  bool has_content_length = false;
  bool has_content_encoding = false;
  // At least one line.
  bool has_trailer = false;
  // First lines, empty when there are none.
  std::string connection;
  std::string transfer_encoding;
};

framing_fields read_framing_fields(const http::header_map& header);

struct settled_fields {
  added_fields added;
  // The body length the head announces, or -1.
  std::int64_t content_length = -1;
};

// Decides the body length known in advance (declared, or implied by a finished handler's
// whole body), Date, and Content-Type sniffed from the first body bytes when missing; removes
// the body's fields from an answer whose status allows no body.
// `fields` must have been read from `header` as it is.
settled_fields settle_answer_fields(http::header_map& header, const answer_facts& in,
                                    const framing_fields& fields);

}  // namespace rp::server
