#include "server/http2_output_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace rp::server {
namespace {

// The first block: enough for the frames of several short answers.
constexpr std::size_t first_block = 4096;

}  // namespace

void http2_output_buffer::release() {
  data_.reset();
  capacity_ = 0;
  size_ = 0;
}

std::size_t http2_output_buffer::reserve(std::size_t n) {
  const std::size_t wanted = size_ + std::min(n, space());
  if (wanted > capacity_) {
    // Doubling keeps the copies of a growing turn to about the bytes framed.
    const std::size_t capacity = std::min(limit_, std::max({wanted, 2 * capacity_, first_block}));
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  return capacity_ - size_;
}

std::size_t http2_output_buffer::append(std::span<const char> bytes) {
  const std::size_t n = std::min(bytes.size(), reserve(bytes.size()));
  if (n > 0) std::memcpy(data_.get() + size_, bytes.data(), n);
  size_ += n;
  return n;
}

}  // namespace rp::server
