#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace rp::base {

// Scratch memory for one step of a request (an upstream read, a relay copy). Blocks this large
// miss the allocator's per-thread cache and cost a search of the heap each time, so each thread
// keeps a few freed ones for its next request. The memory is not zero-filled: every user writes
// before it reads.
class spare_buffer {
 public:
  explicit spare_buffer(std::size_t size);
  ~spare_buffer();
  spare_buffer(spare_buffer&& other) noexcept = default;
  spare_buffer& operator=(spare_buffer&&) = delete;

  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<char> span() { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

// The same for output strings: an empty string with at least `capacity` reserved, taken from
// this thread's spares when one is there, and a string given back for the next taker (kept
// only when its capacity is ordinary, so one large answer does not stay behind).
std::string take_spare_string(std::size_t capacity);
void give_spare_string(std::string text);

}  // namespace rp::base
