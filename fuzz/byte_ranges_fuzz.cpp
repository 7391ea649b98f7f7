// clang-format off
// clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. fuzz/byte_ranges_fuzz.cpp static/byte_ranges.cpp static/multipart_layout.cpp -o byte_ranges_fuzz
// clang-format on
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "static/byte_ranges.h"
#include "static/multipart_layout.h"

namespace {

using rp::static_files::range_outcome;

// The first byte picks the file size: a small one from the byte itself, or (high bit set) a
// 63-bit one from the next eight bytes, so both clamping and huge positions are reached.
std::int64_t take_size(const std::uint8_t*& data, std::size_t& n) {
  if (n == 0) return 0;
  std::uint8_t pick = *data++;
  --n;
  if ((pick & 0x80) == 0 || n < 8) return pick & 0x7f;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = (v << 8) | data[i];
  data += 8;
  n -= 8;
  return static_cast<std::int64_t>(v >> 1);
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  std::int64_t size = take_size(data, n);
  std::string_view header(reinterpret_cast<const char*>(data), n);
  auto plan = rp::static_files::plan_ranges(header, size);
  if (plan.outcome != range_outcome::partial) {
    check(plan.ranges.empty());
    return 0;
  }
  check(!plan.ranges.empty());
  std::int64_t total = 0;
  std::uint64_t framing = 0;
  rp::static_files::multipart_layout layout(plan.ranges, size, "text/plain", "b");
  for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
    const auto& r = plan.ranges[i];
    check(r.first >= 0 && r.length >= 1 && r.last() < size);
    check(r.length <= size - total);
    total += r.length;
    framing += layout.part_header(i).size();
  }
  framing += layout.closing().size();
  check(layout.content_length() == framing + static_cast<std::uint64_t>(total));
  return 0;
}
