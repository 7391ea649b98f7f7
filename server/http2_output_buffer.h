#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

namespace rp::server {

// The bytes of one take_output: a fixed capacity, allocated without zero-filling when there is
// output, so that DATA payloads can be read straight into it, and given back when there is none.
class http2_output_buffer {
 public:
  explicit http2_output_buffer(std::size_t capacity) : capacity_(capacity) {}

  // Empties the buffer, allocating it if it was given back.
  void start() {
    if (!data_) data_.reset(new char[capacity_]);
    size_ = 0;
  }
  void release() {
    data_.reset();
    size_ = 0;
  }

  std::size_t space() const { return data_ ? capacity_ - size_ : 0; }
  std::size_t size() const { return size_; }
  char* at(std::size_t offset) { return data_.get() + offset; }
  std::span<const char> bytes() const { return {data_.get(), size_}; }

  // Appends as much of `bytes` as fits; returns how much that was.
  std::size_t append(std::span<const char> bytes) {
    std::size_t n = std::min(bytes.size(), space());
    std::memcpy(data_.get() + size_, bytes.data(), n);
    size_ += n;
    return n;
  }
  // Counts `n` bytes written at the end in place.
  void grow(std::size_t n) { size_ += n; }
  void shrink_to(std::size_t size) { size_ = size; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

}  // namespace rp::server
