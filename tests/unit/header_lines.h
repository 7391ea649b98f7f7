#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/header_map.h"

namespace rp::test_support {

// Header lines in order, as a test writes them down.
using lines = std::vector<std::pair<std::string, std::string>>;

inline http::header_map header_map_of(const lines& fields) {
  http::header_map headers;
  for (const auto& [name, value] : fields)
    headers.add(name, value);
  return headers;
}

// The lines of one name, to compare with what a test expects.
inline std::vector<std::string> values_of(const http::header_map& headers, std::string_view name) {
  const http::header_values& values = headers.values(name);
  return {values.begin(), values.end()};
}

}  // namespace rp::test_support
