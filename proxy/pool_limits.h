#pragma once

#include <atomic>
#include <cstddef>

#include "proxy/pool_sizes.h"

namespace rp::proxy {

// The idle limits that hold over all loops together. Each loop keeps its own idle connections;
// a place is claimed here before a connection is kept and given back when it leaves, so the
// sum over the loops never exceeds the limits.
class pool_limits {
 public:
  explicit pool_limits(pool_sizes sizes = {}) : sizes_(sizes) {}

  enum class admission { admitted, key_full, total_full };

  // Claims a place for one more idle connection of a key, whose idle connections on all loops
  // `key_idle` counts. Nothing is claimed unless admitted.
  admission admit(std::atomic<std::size_t>& key_idle);
  // Gives back the place of an idle connection that left the pool.
  void release(std::atomic<std::size_t>& key_idle);

  std::size_t idle() const { return idle_.load(std::memory_order_relaxed); }
  const pool_sizes& sizes() const { return sizes_; }
  // Only before the first connection is kept: the sizes are read without a lock.
  void resize(const pool_sizes& sizes) { sizes_ = sizes; }

 private:
  pool_sizes sizes_;
  std::atomic<std::size_t> idle_{0};
};

}  // namespace rp::proxy
