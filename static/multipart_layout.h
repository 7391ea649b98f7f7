#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "static/byte_ranges.h"

namespace rp::static_files {

inline constexpr std::size_t boundary_random_bytes = 30;

// The 60 lower-case hexadecimal digits of a multipart boundary; the bytes must come from a
// cryptographically secure source, new for each answer.
std::string boundary_from_random(std::span<const std::uint8_t, boundary_random_bytes> bytes);

// The framing of a multipart/byteranges body. Part headers are built on demand, so a request
// with many ranges costs no more memory than its range list; the length is known before any
// file byte is read.
class multipart_layout {
 public:
  // `ranges` are those of a `partial` range plan for a file of `size` bytes.
  multipart_layout(std::vector<byte_range> ranges, std::int64_t size, std::string media_type,
                   std::string boundary);

  // "multipart/byteranges; boundary=..."
  std::string content_type() const;
  // The exact number of body bytes: part headers, range bytes and the closing delimiter. Unsigned
  // because the framing on top of ranges that cover a file near the signed 64-bit limit can
  // pass that limit.
  std::uint64_t content_length() const { return content_length_; }

  const std::vector<byte_range>& ranges() const { return ranges_; }
  // The delimiter, "Content-Range" and "Content-Type" lines and the empty line before the
  // bytes of part `index`.
  std::string part_header(std::size_t index) const;
  // What follows the bytes of the last part.
  std::string closing() const;

 private:
  std::vector<byte_range> ranges_;
  std::int64_t size_;
  std::string media_type_;
  std::string boundary_;
  std::uint64_t content_length_ = 0;
};

}  // namespace rp::static_files
