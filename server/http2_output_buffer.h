#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace rp::server {

// The bytes of one take_output, at most `limit` of them. Its memory grows with what is framed,
// so that a turn of short answers takes a small block and a long body the whole limit at once,
// and is given back when there is no output. It is not zero-filled, so that DATA payloads can
// be read straight into it.
class http2_output_buffer {
 public:
  explicit http2_output_buffer(std::size_t limit) : limit_(limit) {}

  // Empties the buffer for the next take_output.
  void start() { size_ = 0; }
  // Empties the buffer and gives its memory back.
  void release();

  // Bytes that may still be added before the limit.
  std::size_t space() const { return limit_ - size_; }
  std::size_t size() const { return size_; }
  // Makes room for `n` more bytes, or for `space()` if that is less, and returns the room there
  // is. Pointers from `at` and `bytes` are invalid afterwards; offsets stay valid.
  std::size_t reserve(std::size_t n);
  char* at(std::size_t offset) { return data_.get() + offset; }
  std::span<const char> bytes() const { return {data_.get(), size_}; }

  // Appends as much of `bytes` as fits; returns how much that was.
  std::size_t append(std::span<const char> bytes);
  // Counts `n` bytes written in place after the end, within the room made by `reserve`.
  void grow(std::size_t n) { size_ += n; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t limit_;
};

}  // namespace rp::server
