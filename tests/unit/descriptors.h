#pragma once

#include <cstddef>
#include <filesystem>

namespace rp::test_support {

// The number of descriptors this process has open, to show that a test's work closed its own.
inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

}  // namespace rp::test_support
