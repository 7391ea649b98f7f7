#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>

#include "proxy/pool_keys.h"
#include "proxy/pool_limits.h"
#include "proxy/pool_shard.h"
#include "proxy/upstream_stream.h"

namespace rp::proxy {

// Idle upstream connections, kept per I/O loop in that loop's shard, under limits that hold
// for all loops together. A socket is only ever used from the loop it is registered with: a
// connection that moves to another loop is detached from one and registered with the other.
class connection_pool {
 public:
  explicit connection_pool(pool_sizes sizes = {});

  // Only before the first connection is kept.
  void resize(const pool_sizes& sizes) { limits_.resize(sizes); }

  // The shard of the loop that `loop` runs on, made at the loop's first use. Every loop must
  // outlive the pool.
  pool_shard& shard_of(const asio::any_io_executor& loop);

  // For a loop whose own shard has none: an idle connection of the key that another loop
  // holds, moved to `mine`'s loop; null when no other loop has one to give.
  asio::awaitable<std::shared_ptr<upstream_stream>> take_elsewhere(pool_shard& mine,
                                                                   std::string key,
                                                                   bool confirm_open);

  // Idle connections over all loops.
  std::size_t idle_count() const { return limits_.idle(); }

 private:
  std::vector<pool_shard*> shards_besides(const pool_shard& mine);

  // Tells this pool apart from an earlier one at the same address in each thread's memo of
  // its shard.
  const std::uint64_t id_;
  pool_limits limits_;
  pool_key_table keys_;
  // Held only to add a loop's shard and to list them for a move between loops.
  std::mutex shards_mutex_;
  std::vector<std::pair<const asio::execution_context*, std::unique_ptr<pool_shard>>> shards_;
};

}  // namespace rp::proxy
