#include "base/spare_buffer.h"

#include <array>
#include <utility>

namespace rp::base {
namespace {

// A thread's spares are bounded: enough for the requests it interleaves, few enough that what
// an idle server keeps stays small (at most 8 blocks and 8 strings per thread).
constexpr std::size_t spares_per_thread = 8;
constexpr std::size_t largest_spare_string = 64 * 1024;

struct spare_block {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

thread_local std::array<spare_block, spares_per_thread> spare_blocks;
thread_local std::array<std::string, spares_per_thread> spare_strings;

}  // namespace

spare_buffer::spare_buffer(std::size_t size) : size_(size) {
  for (spare_block& spare : spare_blocks) {
    if (spare.data && spare.size == size) {
      data_ = std::move(spare.data);
      return;
    }
  }
  data_.reset(new char[size]);
}

spare_buffer::~spare_buffer() {
  if (!data_) return;
  for (spare_block& spare : spare_blocks) {
    if (!spare.data) {
      spare = {std::move(data_), size_};
      return;
    }
  }
}

std::string take_spare_string(std::size_t capacity) {
  for (std::string& spare : spare_strings) {
    if (spare.capacity() >= capacity) return std::exchange(spare, std::string());
  }
  std::string text;
  text.reserve(capacity);
  return text;
}

void give_spare_string(std::string text) {
  if (text.capacity() <= std::string().capacity() || text.capacity() > largest_spare_string) return;
  for (std::string& spare : spare_strings) {
    if (spare.capacity() <= std::string().capacity()) {
      spare = std::move(text);
      spare.clear();
      return;
    }
  }
}

}  // namespace rp::base
