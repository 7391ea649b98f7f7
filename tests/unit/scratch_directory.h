#pragma once

#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace rp::test_support {

// The number of descriptors this process has open, to show that a test's work closed its own.
inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh directory that is the working directory while a test runs, since the file server
// serves from there and looks up "key.pem" there. Removed afterwards.
class scratch_directory : public testing::Test {
 protected:
  void SetUp() override {
    previous_dir_ = std::filesystem::current_path();
    char dir[] = "/tmp/static_files_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_dir_);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;
  std::filesystem::path previous_dir_;
};

}  // namespace rp::test_support
