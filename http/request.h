#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/header_map.h"

namespace rp::http {

// The URL of a request target, split as received. `path` is percent-decoded; `raw_path` is
// the path exactly as it appeared in the target. `scheme` and `host` are set only for the
// absolute form (and `host` for the authority form of CONNECT).
struct url {
  std::string scheme;
  std::string host;
  std::string path;
  std::string raw_path;
  std::string raw_query;
  bool force_query = false;  // the target ended in a "?" with nothing after it
};

// What a request's head carries, whatever the protocol: an HTTP/1 request line and header
// block, or an HTTP/2 HEADERS block. Facts marked "HTTP/1 only" keep their defaults on HTTP/2.
struct request_head {
  std::string method;
  // The request target exactly as received; on HTTP/2 the ":path" (the ":authority" for
  // CONNECT in authority form).
  std::string target;
  int proto_major = 1;
  int proto_minor = 1;
  http::url url;
  // All header lines except Host, names canonical.
  header_map headers;
  // The URL's host, else the Host header's value.
  std::string host;
  // The declared body length; -1 when not known in advance (chunked on HTTP/1, no
  // Content-Length on HTTP/2). 0 for an HTTP/2 request whose HEADERS ended the stream.
  std::int64_t content_length = 0;
  // HTTP/1 only.
  std::vector<std::string> transfer_encoding;
  // HTTP/1 only: the client asked for the connection to be closed after this request.
  bool close = false;
  // "Expect: 100-continue" on a request with a body (HTTP/1.1 or later).
  bool expect_continue = false;

  bool proto_at_least(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }
};

class body_reader;

// A request as handlers see it.
struct request : request_head {
  // The peer of the client's connection, as host:port (an IPv6 host in brackets).
  std::string remote_addr;
  bool tls = false;
  // The request body; never null while a handler runs.
  body_reader* body = nullptr;
  // Trailers that followed a chunked body, known once the body has been read to its end.
  header_map trailers;
};

}  // namespace rp::http
