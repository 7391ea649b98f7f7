#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/header_map.h"

namespace rp::http {

// Incremental decoder of a chunked body (RFC 9112 section 7.1), trailer section included.
// Strict: every line ends in CRLF and a chunk-size line holds only what the grammar allows, so
// that no other reader can cut the same bytes differently; anything else fails the body.
// Pure: it is fed bytes and tells how many it took; it never owns a buffer.
class chunked_decoder {
 public:
  struct step {
    // Bytes of the input taken by this step.
    std::size_t consumed = 0;
    // Body bytes found, a view into the input.
    std::string_view data;
    // The last chunk and the trailer section have been read.
    bool done = false;
    // The encoding is malformed; the text names the fault. The decoder is then stuck.
    bool failed = false;
    std::string error;
  };

  // Decodes from the start of `input`. Returns at most one run of body bytes per call, of at
  // most `max_data` bytes; when it returns no data, no error and not done, it needs more input
  // than it was given.
  step feed(std::string_view input, std::size_t max_data = static_cast<std::size_t>(-1));

  bool done() const { return state_ == state::done; }
  // Trailer lines read after the last chunk, names canonical.
  const header_map& trailers() const { return trailers_; }

 private:
  enum class state { size_line, data, data_end, trailer, done, failed };
  state state_ = state::size_line;
  std::uint64_t remaining_ = 0;
  header_map trailers_;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace rp::http
