#pragma once

#include <cstddef>
#include <cstdint>

#include "http/request_parser.h"

namespace rp::server {

// The HTTP/2 parameters of a server connection. Since a request body is only taken from the
// session as its handler reads it, the receive windows are also the bound on buffered bodies:
// at most `stream_window` per request and `connection_window` per connection.
struct http2_settings {
  // Requests in progress at once on one connection: enough for a browser loading a page.
  std::uint32_t max_concurrent_streams = 128;
  // How far one upload may run ahead of its handler: 1 MiB keeps 100 Mbit/s going at 80 ms RTT.
  std::int32_t stream_window = 1 << 20;
  // All uploads of a connection together: two at full speed, and 2 MiB held at most.
  std::int32_t connection_window = 2 << 20;
  // Fields of one header or trailer block, counted as name + value + 32 each: the HTTP/1 limit.
  std::size_t max_header_list = http::max_request_head_bytes;
  // HPACK dynamic table, decoding and encoding: the protocol's default, a few KiB per connection.
  std::uint32_t header_table = 4096;
  // Unsent SETTINGS and PING acknowledgements: a well-behaved client has a handful at most.
  std::size_t max_outbound_ack = 100;
  // Entries in one SETTINGS frame: several times the seven that exist.
  std::size_t max_settings_entries = 32;
  // Client resets (token bucket): every open stream twice at once, then 32 a second, since each
  // reset request may already have started a handler and an upstream exchange.
  std::uint64_t reset_burst = 256;
  std::uint64_t reset_rate = 32;
  // CONTINUATION frames after one HEADERS: enough to carry a full header list in 16 KiB frames.
  std::size_t max_continuations = http::max_request_head_bytes / 16'384 + 1;
  // Empty DATA frames without END_STREAM in a row: they carry nothing, so a run is abuse.
  std::size_t max_empty_data_frames = 100;
  // Answer bytes a stream may have copied and not yet framed: a short answer, or a few pieces of
  // a longer one, need not hold its task until the client's windows let them out.
  std::size_t max_copied_body = 16'384;
  // Bytes framed per take_output: four full DATA frames (16 KiB and a 9-byte header) per write.
  std::size_t output_buffer = 4 * (16'384 + 9);
};

}  // namespace rp::server
