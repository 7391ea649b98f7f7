#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rp::static_files {

struct byte_range {
  std::int64_t first = 0;
  std::int64_t length = 0;

  std::int64_t last() const { return first + length - 1; }
  bool operator==(const byte_range&) const = default;
};

enum class range_outcome {
  whole_file,  // 200 with the whole file: no usable range, or the ranges add up past the size
  partial,     // 206 with `ranges`: one range, or several as a multipart body
  invalid,     // 416 "invalid range"
  no_overlap,  // 416 "invalid range: failed to overlap", with "Content-Range: bytes */size"
};

struct range_plan {
  range_outcome outcome = range_outcome::whole_file;
  std::vector<byte_range> ranges;  // in the request's order; empty unless `partial`
};

inline constexpr std::string_view invalid_range_text = "invalid range";
inline constexpr std::string_view no_overlap_text = "invalid range: failed to overlap";

// Applies a "Range" value such as "bytes=0-4,-3" to a file of `size` bytes. An empty value
// means no Range header and gives the whole file.
range_plan plan_ranges(std::string_view header, std::int64_t size);

// "bytes first-last/size", for the "Content-Range" header and multipart part headers.
std::string content_range(const byte_range& r, std::int64_t size);

// "bytes */size", the "Content-Range" of the no-overlap answer.
std::string unsatisfied_content_range(std::int64_t size);

}  // namespace rp::static_files
