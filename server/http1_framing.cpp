/*
 * Builds the head of an HTTP/1.x answer and decides how the client finds the end of the body: by
 * length, by chunks or by the connection closing. frame_answer settles the length first, then
 * keep-alive, then the transfer, since each step reads what the one before left in the `framing`
 * result. The steps also edit the handler's header and the server's extra lines, so text is
 * written only once all are done.
 */
#include "server/http1_framing.h"

#include <charconv>

#include "http/ascii.h"
#include "http/status.h"
#include "server/answer_fields.h"

namespace rp::server {
namespace {

// Lines that the server adds after the handler's own, in this order.
struct extra_lines {
  added_fields added;
  std::string_view connection;
  std::string_view transfer_encoding;

  void append_to(std::string& out) const {
    auto line = [&out](std::string_view name, std::string_view value) {
      // An empty value means no line, so clearing a value is enough to withdraw it.
      if (value.empty()) return;
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    };
    line("Date", added.date);
    line("Content-Length", added.content_length);
    line("Content-Type", added.content_type);
    line("Connection", connection);
    line("Transfer-Encoding", transfer_encoding);
  }
};

bool is_protocol_switch(int status, const framing_fields& fields) {
  return status == 101 && http::has_token(fields.connection, "upgrade");
}

// Settles the keep-alive decision.
void settle_keep_alive(const framing_fields& fields, const framing_input& in, framing& out,
                       extra_lines& extra) {
  const bool is_head = in.method == "HEAD";
  const bool body_allowed = http::body_allowed_for_status(in.status);
  const bool sent_length = out.content_length != -1;
  // Without a known length (-1), an HTTP/1.0 client could find the end of a body only by the
  // close.
  if (in.wants_10_keep_alive && sent_length && fields.connection == "keep-alive")
    out.close_after_reply = false;
  if (in.wants_10_keep_alive && (is_head || sent_length || !body_allowed)) {
    if (!fields.has_connection) extra.connection = "keep-alive";
  } else if (in.proto_minor < 1 || in.request_close) {
    out.close_after_reply = true;
  }
  // Comes last so that a handler's "close" overrides the keep-alive choice above.
  if (fields.connection == "close") out.close_after_reply = true;
}

// Chooses between a declared length, chunks and a close-delimited body.
void settle_transfer(http::header_map& header, const framing_fields& fields,
                     const framing_input& in, framing& out, extra_lines& extra) {
  // An answer whose status allows no body has lost its Transfer-Encoding already.
  const bool body_allowed = http::body_allowed_for_status(in.status);
  const bool has_te = body_allowed && fields.has_transfer_encoding;
  const std::string_view te = body_allowed ? fields.transfer_encoding : std::string_view{};
  auto remove_te = [&header, has_te] {
    if (has_te) header.remove("Transfer-Encoding");
  };
  // An encoding other than identity beats a declared length. With Content-Length 10 and "gzip" on
  // HTTP/1.1, the length goes back to -1, the body is chunked below, and "chunked" follows the
  // handler's "gzip" on a line of its own.
  if (out.content_length != -1 && !te.empty() && te != "identity") {
    header.remove("Content-Length");
    extra.added.content_length.clear();
    out.content_length = -1;
  }
  const bool no_body = in.method == "HEAD" || !body_allowed;
  if (no_body || out.content_length != -1) {
    remove_te();
  } else if (in.proto_minor >= 1) {
    if (te == "identity") {
      out.close_after_reply = true;
      remove_te();
    } else {
      out.chunking = true;
      extra.transfer_encoding = "chunked";
      // The extra line already says "chunked"; keeping the handler's would announce it twice.
      if (te == "chunked") remove_te();
    }
  } else {
    // HTTP/1.0 has no chunks, so a body of unknown length ends with the connection.
    out.close_after_reply = true;
    remove_te();
  }
  if (out.chunking) {
    header.remove("Content-Length");
    extra.added.content_length.clear();
  }
}

void append_field_lines(std::string& out, const http::header_map::field& field) {
  for (const std::string& value : field.values) {
    out.append(field.name).append(": ", 2);
    // Marks where this value begins, so that only its line breaks are blanked; one left in would
    // end the field early and start another line.
    const std::size_t start = out.size();
    out.append(http::trim(value));
    http::blank_line_breaks(out, start);
    out.append("\r\n", 2);
  }
}

}  // namespace

void append_status_line(std::string& out, int proto_minor, int status) {
  out += proto_minor >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ";
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
  out.append(digits, end);
  out += ' ';
  // A status without a known text, say 299, gives "299 status code 299".
  if (std::string_view text = http::status_text(status); !text.empty()) {
    out += text;
  } else {
    out += "status code ";
    out.append(digits, end);
  }
  out += "\r\n";
}

void append_header_lines(std::string& out, const http::header_map& header) {
  header.for_each_sorted(
      [&out](const http::header_map::field& field) { append_field_lines(out, field); });
}

framing frame_answer(http::header_map& header, const framing_input& in, std::string& head) {
  framing out;
  out.close_after_reply = in.close_after_reply;
  const framing_fields fields = read_framing_fields(header);
  settled_fields settled = settle_answer_fields(
      header, {in.method, in.status, in.handler_done, in.first_body, in.declared_length}, fields);
  out.content_length = settled.content_length;
  extra_lines extra{std::move(settled.added), {}, {}};
  settle_keep_alive(fields, in, out, extra);
  settle_transfer(header, fields, in, out, extra);

  // The client must learn of the close, so a Connection field without "close" is replaced. A
  // protocol switch keeps its field, as the upgrade depends on it. HTTP/1.0 closes by default and
  // gets no "close" line.
  if (out.close_after_reply && !http::has_token(fields.connection, "close") &&
      !is_protocol_switch(in.status, fields)) {
    if (fields.has_connection) header.remove("Connection");
    if (in.proto_minor >= 1) extra.connection = "close";
  }

  append_status_line(head, in.proto_minor, in.status);
  append_header_lines(head, header);
  extra.append_to(head);
  head += "\r\n";
  return out;
}

}  // namespace rp::server
