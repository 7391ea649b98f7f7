// clang-format off
// clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. fuzz/response_parser_fuzz.cpp proxy/response_parser.cpp http/header_map.cpp base/text.cpp -o response_parser_fuzz
// clang-format on
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/response_parser.h"

namespace {

using rp::proxy::response_head;
using rp::proxy::response_parse_result;
using state = response_parse_result::state;

// Feeds arbitrary bytes to the response head parser and traps when its answers contradict each
// other. The first input byte chooses a split point in the rest, which is then parsed whole,
// resumed from the split, cut to the consumed length and cut one byte shorter. Outcomes and
// lengths are compared for every input, but the parsed fields only once a head is complete.
bool same_head(const response_head& a, const response_head& b) {
  // Header fields are compared by number, not by name or value.
  return a.proto_minor == b.proto_minor && a.status == b.status && a.reason == b.reason &&
         a.content_length == b.content_length && a.chunked == b.chunked && a.close == b.close &&
         a.trailer_names == b.trailer_names &&
         a.headers.fields().size() == b.headers.fields().size();
}

void check_consistent(const response_head& head) {
  if (head.status < 100 || head.status > 999) __builtin_trap();
  // Chunked framing excludes a length: `content_length` must stay -1 and the field must be gone
  // from the headers too.
  if (head.chunked && (head.content_length != -1 || head.headers.has("Content-Length"))) {
    __builtin_trap();
  }
  if (head.headers.has("Transfer-Encoding")) __builtin_trap();
  if (head.headers.fields().size() > rp::proxy::max_response_header_names) __builtin_trap();
  // An answer to HEAD has no body, whatever length or chunked coding its head announces.
  if (rp::proxy::response_framing(head, "HEAD") != rp::proxy::body_framing::none) {
    __builtin_trap();
  }
}

// The parser keeps no state: the head it found must parse the same way on its own, every
// shorter prefix must be partial, and resuming from a prefix's `scanned` changes nothing.
void check_head(std::string_view input, std::size_t split) {
  response_head head;
  response_parse_result whole = rp::proxy::parse_response_head(input, head);
  if (whole.outcome == state::error && whole.error.empty()) __builtin_trap();

  response_head resumed;
  response_parse_result first = rp::proxy::parse_response_head(input.substr(0, split), resumed);
  // Only a partial result gives a place to resume from; after an error or a complete head the
  // second parse starts at 0. It reuses `resumed`, so values left by the first parse would show up
  // in `same_head`.
  std::size_t scan_from = first.outcome == state::partial ? first.scanned : 0;
  if (scan_from > split) __builtin_trap();
  response_parse_result again = rp::proxy::parse_response_head(input, resumed, scan_from);
  if (again.outcome != whole.outcome || again.consumed != whole.consumed) __builtin_trap();

  if (whole.outcome != state::complete) return;
  if (whole.consumed == 0 || whole.consumed > input.size() ||
      whole.consumed > rp::proxy::max_response_head_bytes) {
    __builtin_trap();
  }
  check_consistent(head);
  if (!same_head(head, resumed)) __builtin_trap();
  response_head alone;
  response_parse_result r = rp::proxy::parse_response_head(input.substr(0, whole.consumed), alone);
  if (r.outcome != state::complete || r.consumed != whole.consumed || !same_head(head, alone)) {
    __builtin_trap();
  }
  response_head shorter;
  // The subtraction cannot wrap, as a `consumed` of 0 has trapped above.
  if (rp::proxy::parse_response_head(input.substr(0, whole.consumed - 1), shorter).outcome !=
      state::partial) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The `+ 1` lets the split fall at the very end: with 3 input bytes and a first byte of 7, 7 % 4
  // = 3 takes them all.
  std::size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);
  check_head(input, split);
  return 0;
}
