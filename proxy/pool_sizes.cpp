/*
 * Turns the text of a count setting into a number, derives pool limits from such a number, and
 * words the message for text that was rejected.
 */
#include "proxy/pool_sizes.h"

#include <algorithm>

namespace rp::proxy {

pool_sizes pool_sizes::with_idle_per_host(std::size_t per_host) {
  pool_sizes sizes;
  sizes.max_idle_per_key = per_host;
  // 60 per upstream gives max(100, 120) = 120 in total; 10 leaves the default of 100.
  sizes.max_idle = std::max(sizes.max_idle, 2 * per_host);
  return sizes;
}

std::optional<std::size_t> parse_idle_per_host(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::size_t count = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<std::size_t>(c - '0');
    // Stops long runs of digits before they overflow.
    if (count > max_idle_per_host) return std::nullopt;
  }
  // Text such as "00" gets this far; "007" passes as 7.
  if (count == 0) return std::nullopt;
  return count;
}

std::string idle_per_host_error(std::string_view value) {
  return std::string(idle_per_host_variable) + " must be a whole number from 1 to " +
         std::to_string(max_idle_per_host) + ", not \"" + std::string(value) + "\"";
}

}  // namespace rp::proxy
