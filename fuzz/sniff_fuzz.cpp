// clang-format off
// clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. fuzz/sniff_fuzz.cpp http/sniff.cpp
// clang-format on
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/sniff.h"

// Besides memory safety, checks what callers rely on: the answer is always a media type, and
// nothing past the first 512 bytes changes it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  std::string_view type = rp::http::detect_content_type(data);
  if (type.empty() || type.find('/') == std::string_view::npos) std::abort();
  if (size > 512 && rp::http::detect_content_type(data.substr(0, 512)) != type) std::abort();
  return 0;
}
