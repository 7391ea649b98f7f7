#pragma once

#include <string>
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

}  // namespace rp::test_support
