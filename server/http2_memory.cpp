#include "server/http2_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace rp::server {
namespace {

// Set while this thread makes a session, the only time the frame buffer is allocated.
thread_local bool making_session = false;

// Gives back the whole pages of a fresh block that lie past its first page. Their bytes were
// never written, and read as zeros once touched again.
void* without_pages_past_the_first(void* block, std::size_t size) {
  if (!block || !making_session) return block;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t from = (start + 2 * page - 1) / page * page;
  const std::uintptr_t to = (start + size) / page * page;
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  return block;
}

void* allocate(std::size_t size, void*) {
  return without_pages_past_the_first(std::malloc(size), size);
}

void release(void* block, void*) {
  std::free(block);
}

void* allocate_zeroed(std::size_t count, std::size_t size, void*) {
  return std::calloc(count, size);
}

// The library's buffers start as a reallocation of nothing.
void* reallocate(void* block, std::size_t size, void*) {
  void* moved = std::realloc(block, size);
  return block ? moved : without_pages_past_the_first(moved, size);
}

}  // namespace

int new_http2_server_session(nghttp2_session** session, const nghttp2_session_callbacks* callbacks,
                             void* user_data, const nghttp2_option* options) {
  nghttp2_mem memory{nullptr, allocate, release, allocate_zeroed, reallocate};
  making_session = true;
  const int result = nghttp2_session_server_new3(session, callbacks, user_data, options, &memory);
  making_session = false;
  return result;
}

}  // namespace rp::server
