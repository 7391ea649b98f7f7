/*
 * Computes the framing around the ranges of a multipart body, and the body's total length. The
 * constructor builds each part header once just to measure it, and part_header builds the text
 * again on each call. Its output must therefore depend only on members fixed at construction, or
 * the announced length would be wrong.
 */
#include "static/multipart_layout.h"

#include <utility>

namespace rp::static_files {
namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view range_name = "Content-Range: ";
constexpr std::string_view type_name = "Content-Type: ";

// The line break before "--" belongs to the delimiter, not to the preceding part's bytes; the
// first part has none before it and starts with "--".
std::string delimiter(std::size_t index, std::string_view boundary) {
  std::string d = index == 0 ? "" : std::string(crlf);
  d += "--";
  d += boundary;
  d += crlf;
  return d;
}

}  // namespace

std::string boundary_from_random(std::span<const std::uint8_t, boundary_random_bytes> bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    // The high half goes first: 0x3a becomes "3a".
    text += hex[b >> 4];
    text += hex[b & 0x0f];
  }
  return text;
}

multipart_layout::multipart_layout(std::vector<byte_range> ranges, std::int64_t size,
                                   std::string media_type, std::string boundary)
    : ranges_(std::move(ranges)),
      size_(size),
      media_type_(std::move(media_type)),
      boundary_(std::move(boundary)) {
  content_length_ = closing().size();
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    content_length_ += part_header(i).size() + static_cast<std::uint64_t>(ranges_[i].length);
  }
}

std::string multipart_layout::content_type() const {
  return "multipart/byteranges; boundary=" + boundary_;
}

std::string multipart_layout::part_header(std::size_t index) const {
  std::string h = delimiter(index, boundary_);
  h += range_name;
  h += content_range(ranges_.at(index), size_);
  h += crlf;
  h += type_name;
  h += media_type_;
  h += crlf;
  h += crlf;
  return h;
}

std::string multipart_layout::closing() const {
  return std::string(crlf) + "--" + boundary_ + "--" + std::string(crlf);
}

}  // namespace rp::static_files
