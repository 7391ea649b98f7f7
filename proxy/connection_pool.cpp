/*
 * Splits one connection pool into a shard per event loop and moves idle connections between shards
 * when a loop's own has none to offer. The mutex guards the list of shards, not the connections,
 * which are handled on the loop that owns them.
 */
#include "proxy/connection_pool.h"

#include <atomic>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

namespace rp::proxy {
namespace {

// Ids start at 1, so a thread's fresh memo, holding 0, matches no pool. Unlike an address, an id
// is not reused when a pool is destroyed and another takes its place.
std::uint64_t next_pool_id() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

// Runs on the giving shard's loop, the only thread that may touch its connections.
asio::awaitable<std::optional<released_connection>> release_on_its_loop(pool_shard& giver,
                                                                        std::string key,
                                                                        bool confirm_open) {
  co_return giver.release(key, confirm_open);
}

}  // namespace

connection_pool::connection_pool(pool_sizes sizes) : id_(next_pool_id()), limits_(sizes) {}

pool_shard& connection_pool::shard_of(const asio::any_io_executor& loop) {
  struct memo {
    std::uint64_t pool = 0;
    const asio::execution_context* context = nullptr;
    pool_shard* shard = nullptr;
  };
  // A thread runs one loop, so after its first forward the answer comes without the lock.
  thread_local memo last;
  const asio::execution_context* context = &asio::query(loop, asio::execution::context);
  if (last.pool == id_ && last.context == context) return *last.shard;

  std::lock_guard lock(shards_mutex_);
  pool_shard* shard = nullptr;
  for (auto& [owner, candidate] : shards_) {
    if (owner == context) shard = candidate.get();
  }
  if (!shard) {
    // Holding the shard by unique_ptr keeps its address steady as the list grows; memos and
    // returned references depend on that.
    shards_.emplace_back(context, std::make_unique<pool_shard>(loop, limits_, keys_));
    shard = shards_.back().second.get();
  }
  last = {id_, context, shard};
  return *shard;
}

asio::awaitable<std::shared_ptr<upstream_stream>> connection_pool::take_elsewhere(
    pool_shard& mine, std::string key, bool confirm_open) {
  if (!mine.others_hold(key)) co_return nullptr;
  // Works on a copied list, so the mutex is not held across the co_await below.
  for (pool_shard* other : shards_besides(mine)) {
    if (other->idle_count() == 0) continue;
    std::optional<released_connection> moved = co_await asio::co_spawn(
        other->executor(), release_on_its_loop(*other, key, confirm_open), asio::use_awaitable);
    // The coroutine has resumed on the caller's own loop here, so `mine` can be changed. An empty
    // result moves on to the next shard.
    if (moved) co_return mine.adopt(std::move(*moved));
  }
  co_return nullptr;
}

std::vector<pool_shard*> connection_pool::shards_besides(const pool_shard& mine) {
  std::lock_guard lock(shards_mutex_);
  std::vector<pool_shard*> others;
  for (auto& [context, shard] : shards_) {
    if (shard.get() != &mine) others.push_back(shard.get());
  }
  return others;
}

}  // namespace rp::proxy
