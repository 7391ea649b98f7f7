#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rp::proxy {

// How many idle upstream connections are kept, and for how long.
struct pool_sizes {
  static constexpr std::chrono::seconds idle_time{90};

  // All upstreams together; when one more is returned, the one idle longest is closed.
  std::size_t max_idle = 100;
  // Per upstream (and proxy); a connection returned beyond that is closed.
  std::size_t max_idle_per_key = 2;

  // Sizes for a raised count per upstream: the total never binds before two upstreams are full.
  static pool_sizes with_idle_per_host(std::size_t per_host);
};

// Raises the count of idle connections kept per upstream; unset keeps the defaults.
inline constexpr const char* idle_per_host_variable = "RP_UPSTREAM_IDLE_PER_HOST";
inline constexpr std::size_t max_idle_per_host = 10000;

// The variable's value as a count: a whole number from 1 to 10000, in decimal digits only.
std::optional<std::size_t> parse_idle_per_host(std::string_view value);

// The message for a value that is not accepted.
std::string idle_per_host_error(std::string_view value);

}  // namespace rp::proxy
