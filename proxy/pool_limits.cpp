#include "proxy/pool_limits.h"

namespace rp::proxy {
namespace {

// Adds one unless that would reach past the limit; exact under any number of threads.
bool increment_below(std::atomic<std::size_t>& count, std::size_t limit) {
  std::size_t seen = count.load(std::memory_order_relaxed);
  while (seen < limit) {
    if (count.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

pool_limits::admission pool_limits::admit(std::atomic<std::size_t>& key_idle) {
  if (!increment_below(key_idle, sizes_.max_idle_per_key)) return admission::key_full;
  if (increment_below(idle_, sizes_.max_idle)) return admission::admitted;
  key_idle.fetch_sub(1, std::memory_order_relaxed);
  return admission::total_full;
}

void pool_limits::release(std::atomic<std::size_t>& key_idle) {
  key_idle.fetch_sub(1, std::memory_order_relaxed);
  idle_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace rp::proxy
