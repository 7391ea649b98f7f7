#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_map.h"

namespace rp::server {

// What the HEADERS block of an HTTP/2 request carried, once complete.
struct http2_request_head {
  // The pseudo-header fields; `path` and `scheme` are empty for CONNECT in authority form.
  std::string method;
  std::string scheme;
  // ":authority", else the Host field (RFC 9113 section 8.3.1).
  std::string authority;
  std::string path;
  // The regular fields except Host, names canonical; Cookie fields joined into one line.
  http::header_map headers;
  // The HEADERS frame ended the stream: there is no body.
  bool end_stream = false;
  // The body length from Content-Length, 0 when the stream has ended, else -1.
  std::int64_t content_length = -1;
};

// Collects the fields of one header or trailer block as they are decoded. Names and values
// arrive already checked by the protocol library (lower-case names, valid characters,
// pseudo-header rules); this keeps them within the size limit and puts them in place.
class http2_field_collector {
 public:
  explicit http2_field_collector(std::size_t max_list_bytes) : budget_(max_list_bytes) {}

  // Counts the field as RFC 9113 section 6.5.2 does (name + value + 32 bytes) and keeps it
  // while the block fits the limit; once it does not, later fields are only counted.
  void add(std::string_view name, std::string_view value);
  bool over_limit() const { return over_limit_; }

  // The block as a request head; the collector is spent afterwards.
  http2_request_head take_head(bool end_stream);
  // The block as trailer fields, without Host, which has no place there (RFC 9110 section
  // 6.5.1); the collector is spent afterwards.
  http::header_map take_trailers();

 private:
  void add_regular(std::string_view name, std::string_view value);

  std::size_t budget_;
  bool over_limit_ = false;
  http2_request_head head_;
  std::string host_;
  bool has_authority_ = false;
  std::vector<std::string> cookies_;
};

}  // namespace rp::server
