#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rp::http {

// The lines of one header name, in the order added. Nearly every name has one line, which is
// held without a heap block of its own; the lines move to a list once there are two.
class header_values {
 public:
  header_values() = default;
  header_values(const header_values&) = default;
  header_values& operator=(const header_values&) = default;
  // A moved-from list is empty, so that iterating it stays safe.
  header_values(header_values&& other) noexcept
      : first_(std::move(other.first_)),
        lines_(std::move(other.lines_)),
        size_(std::exchange(other.size_, 0)) {}
  header_values& operator=(header_values&& other) noexcept {
    first_ = std::move(other.first_);
    lines_ = std::move(other.lines_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const std::string* begin() const { return size_ > 1 ? lines_.data() : &first_; }
  const std::string* end() const { return begin() + size_; }

  const std::string& operator[](std::size_t i) const { return begin()[i]; }
  const std::string& front() const { return *begin(); }
  const std::string& back() const { return begin()[size_ - 1]; }

  // The value may lie in one of these lines.
  void push_back(std::string_view value) {
    if (size_ == 0) {
      first_.assign(value);
    } else {
      std::string copy(value);
      if (size_ == 1) {
        lines_.reserve(2);
        lines_.push_back(std::move(first_));
        first_.clear();
      }
      lines_.push_back(std::move(copy));
    }
    ++size_;
  }

  // Replaces every line by one; the value may lie in one of them.
  void assign_one(std::string_view value) {
    if (size_ <= 1) {
      first_.assign(value);
    } else {
      std::string copy(value);
      lines_.clear();
      first_ = std::move(copy);
    }
    size_ = 1;
  }

 private:
  // The only line while there is one.
  std::string first_;
  // Every line once there are two or more.
  std::vector<std::string> lines_;
  std::size_t size_ = 0;
};

}  // namespace rp::http
