// clang-format off
// clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. fuzz/chunked_fuzz.cpp http/chunked.cpp http/header_map.cpp -o chunked_fuzz
// clang-format on
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/chunked.h"

namespace {

struct outcome {
  std::string body;
  bool done = false;
  bool failed = false;
  std::size_t left = 0;  // bytes not taken
  std::size_t trailer_names = 0;
};

// Feeds the input in pieces of `piece` bytes, keeping untaken bytes buffered as a connection
// does, and checks each step against the decoder's promises.
outcome decode(std::string_view input, std::size_t piece, std::size_t max_data) {
  rp::http::chunked_decoder decoder;
  outcome out;
  std::string buffer;
  std::size_t fed = 0;
  while (!out.done && !out.failed && fed < input.size()) {
    std::string_view next = input.substr(fed, piece);
    buffer += next;
    fed += next.size();
    for (;;) {
      rp::http::chunked_decoder::step s = decoder.feed(buffer, max_data);
      if (s.consumed > buffer.size() || s.data.size() > s.consumed || s.data.size() > max_data ||
          (!s.data.empty() && (s.data.data() < buffer.data() ||
                               s.data.data() + s.data.size() > buffer.data() + buffer.size()))) {
        __builtin_trap();
      }
      if (s.done != decoder.done() || (s.failed && s.error.empty())) __builtin_trap();
      out.body += s.data;
      buffer.erase(0, s.consumed);
      out.done = s.done;
      out.failed = s.failed;
      if (s.done || s.failed || s.data.empty()) break;
    }
  }
  out.left = buffer.size() + input.size() - fed;
  out.trailer_names = decoder.trailers().fields().size();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  outcome whole = decode(input, input.size() + 1, input.size() + 1);
  outcome split = decode(input, data[0] % 16 + 1, data[0] / 16 + 1);
  // How the input is cut must not change what comes out of it.
  if (whole.done != split.done || whole.failed != split.failed || whole.body != split.body ||
      whole.left != split.left || whole.trailer_names != split.trailer_names) {
    __builtin_trap();
  }
  return 0;
}
