#include "server/answer_fields.h"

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
void settle_length(http::header_map& header, const answer_facts& in, settled_fields& out) {
  const bool is_head = in.method == "HEAD";
  out.content_length = in.declared_length;
  if (in.handler_done && header.values("Trailer").empty() &&
      header.get("Transfer-Encoding").empty() && http::body_allowed_for_status(in.status) &&
      header.get("Content-Length").empty() && (!is_head || !in.first_body.empty())) {
    out.content_length = static_cast<std::int64_t>(in.first_body.size());
    out.added.content_length = std::to_string(in.first_body.size());
  }
}

}  // namespace

settled_fields settle_answer_fields(http::header_map& header, const answer_facts& in) {
  settled_fields out;
  settle_length(header, in, out);
  if (http::body_allowed_for_status(in.status)) {
    if (header.get("Content-Encoding").empty() && !header.has("Content-Type") &&
        header.get("Transfer-Encoding").empty() && !in.first_body.empty())
      out.added.content_type = http::detect_content_type(in.first_body);
  } else {
    suppress_body_fields(header, in.status);
  }
  if (!header.has("Date")) out.added.date = http::current_http_date();
  return out;
}

}  // namespace rp::server
