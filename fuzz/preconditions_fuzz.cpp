// clang-format off
// clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. fuzz/preconditions_fuzz.cpp static/preconditions.cpp static/http_dates.cpp http/date.cpp http/header_map.cpp -o preconditions_fuzz
// clang-format on
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/date.h"
#include "http/header_map.h"
#include "static/http_dates.h"
#include "static/preconditions.h"

namespace {

using namespace rp::static_files;

constexpr std::string_view header_names[] = {
    "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range", "Range"};

void check(bool ok) {
  if (!ok) std::abort();
}

// The formatter takes a system_clock time point, whose nanoseconds end in the year 2262;
// parsed dates go up to the year 9999.
bool fits_system_clock(seconds_time t) {
  using namespace std::chrono;
  return t >= ceil<seconds>(system_clock::time_point::min()) &&
         t <= floor<seconds>(system_clock::time_point::max());
}

// A date that parses must come back unchanged through its IMF-fixdate form.
void check_date_round_trip(std::string_view text) {
  auto date = parse_http_date(text, 2026);
  if (!date || !fits_system_clock(*date)) return;
  auto again = parse_http_date(rp::http::format_http_date(*date), 2026);
  check(again && *again == *date);
}

}  // namespace

// Input: header values separated by NUL bytes, in the order of `header_names`.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  std::string_view rest(reinterpret_cast<const char*>(data), n);
  rp::http::header_map headers;
  for (std::string_view name : header_names) {
    std::size_t end = rest.find('\0');
    std::string_view value = rest.substr(0, end);
    headers.add(name, value);
    check_date_round_trip(value);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const validators file{{}, std::chrono::system_clock::time_point(std::chrono::seconds(784111777))};
  for (std::string_view method : {"GET", "HEAD", "POST"}) {
    precondition_result result = evaluate_preconditions(method, headers, file);
    check(result.range.empty() || result.range == headers.get("Range"));
    if (method == "POST") check(result.outcome != precondition_outcome::not_modified);
  }
  return 0;
}
