#include "server/answer_fields.h"

#include "http/ascii.h"
#include "http/date.h"
#include "http/sniff.h"
#include "http/status.h"

namespace rp::server {
namespace {

void suppress_body_fields(http::header_map& header, int status) {
  if (status == 304) header.remove("Content-Type");
  header.remove("Content-Length");
  header.remove("Transfer-Encoding");
}

// A finished handler's whole body is known, so its length goes out unless the handler chose
// another framing (a transfer coding, trailers) or there is nothing to measure.
void settle_length(const framing_fields& fields, const answer_facts& in, settled_fields& out) {
  const bool is_head = in.method == "HEAD";
  out.content_length = in.declared_length;
  if (in.handler_done && !fields.has_trailer && fields.transfer_encoding.empty() &&
      http::body_allowed_for_status(in.status) && !fields.has_content_length &&
      (!is_head || !in.first_body.empty())) {
    out.content_length = static_cast<std::int64_t>(in.first_body.size());
    out.added.content_length = std::to_string(in.first_body.size());
  }
}

}  // namespace

// Every answer asks about these fields; one pass finds them all, where a look-up each would
// scan the head once per question.
framing_fields read_framing_fields(const http::header_map& header) {
  framing_fields out;
  for (const http::header_map::field& f : header.fields()) {
    const std::string_view name = f.name;
    const std::string_view first = f.values.empty() ? std::string_view{} : f.values.front();
    if (http::iequals(name, "Content-Type")) {
      out.has_content_type = true;
    } else if (http::iequals(name, "Content-Length")) {
      out.has_content_length = !first.empty();
    } else if (http::iequals(name, "Date")) {
      out.has_date = true;
    } else if (http::iequals(name, "Connection")) {
      out.has_connection = true;
      out.connection = first;
    } else if (http::iequals(name, "Transfer-Encoding")) {
      out.has_transfer_encoding = true;
      out.transfer_encoding = first;
    } else if (http::iequals(name, "Content-Encoding")) {
      out.has_content_encoding = !first.empty();
    } else if (http::iequals(name, "Trailer")) {
      out.has_trailer = !f.values.empty();
    }
  }
  return out;
}

settled_fields settle_answer_fields(http::header_map& header, const answer_facts& in,
                                    const framing_fields& fields) {
  settled_fields out;
  settle_length(fields, in, out);
  if (http::body_allowed_for_status(in.status)) {
    if (!fields.has_content_encoding && !fields.has_content_type &&
        fields.transfer_encoding.empty() && !in.first_body.empty())
      out.added.content_type = http::detect_content_type(in.first_body);
  } else {
    suppress_body_fields(header, in.status);
  }
  if (!fields.has_date) out.added.date = http::current_http_date();
  return out;
}

}  // namespace rp::server
