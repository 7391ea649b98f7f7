// clang-format off
// clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. fuzz/request_parser_fuzz.cpp http/request_parser.cpp http/url.cpp http/header_map.cpp -o request_parser_fuzz
// clang-format on
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request_parser.h"
#include "http/url.h"

namespace {

using rp::http::head_parse_result;

// The parser keeps no state, so the head it found must parse the same way on its own, and
// every shorter prefix of it must still be partial.
void check_head(std::string_view input) {
  rp::http::request_head head;
  head_parse_result whole = rp::http::parse_request_head(input, head);
  if (whole.outcome != head_parse_result::state::complete) return;
  if (whole.consumed == 0 || whole.consumed > input.size() ||
      whole.consumed > rp::http::max_request_head_bytes) {
    __builtin_trap();
  }
  rp::http::request_head again;
  head_parse_result alone = rp::http::parse_request_head(input.substr(0, whole.consumed), again);
  if (alone.outcome != whole.outcome || alone.consumed != whole.consumed ||
      again.method != head.method || again.url.path != head.url.path ||
      again.headers.fields().size() != head.headers.fields().size()) {
    __builtin_trap();
  }
  rp::http::request_head shorter;
  if (rp::http::parse_request_head(input.substr(0, whole.consumed - 1), shorter).outcome !=
      head_parse_result::state::partial) {
    __builtin_trap();
  }
}

void check_target(std::string_view input) {
  rp::http::url u;
  bool is_connect = !input.empty() && (input.front() & 1);
  if (rp::http::parse_request_target(input, is_connect, u) && u.raw_path.size() < u.path.size()) {
    __builtin_trap();
  }
  std::string decoded;
  if (rp::http::percent_decode(input, decoded) && decoded.size() > input.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_head(input);
  check_target(input);
  return 0;
}
