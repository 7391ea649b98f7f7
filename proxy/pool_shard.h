#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "proxy/connection_waiter.h"
#include "proxy/pool_keys.h"
#include "proxy/pool_limits.h"
#include "proxy/upstream_stream.h"

namespace rp::proxy {

// An idle connection taken out of one loop's pool as a bare descriptor, for another loop to
// register with itself. Closes the descriptor unless it was adopted.
class released_connection {
 public:
  released_connection() = default;
  released_connection(int fd, asio::ip::tcp protocol) : fd_(fd), protocol_(protocol) {}
  released_connection(released_connection&& other) noexcept;
  released_connection& operator=(released_connection&& other) noexcept;
  ~released_connection();

  // The descriptor, which the caller owns from then on.
  int take_fd();
  asio::ip::tcp protocol() const { return protocol_; }

 private:
  int fd_ = -1;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();
};

// The idle connections and the waiting forwards of one I/O loop, used from that loop's thread
// only: no lock on the way of a forward. The limits it shares with the other loops' shards are
// atomics. Every connection idle for `watch_delay` or longer has a read wait pending on the
// loop: when the upstream closes it (or sends anything), the connection leaves the pool as soon
// as the loop sees it, so taking one needs no check.
class pool_shard {
 public:
  using clock = std::chrono::steady_clock;
  // How long a returned connection stays unwatched: longer than a busy client takes to send
  // its next request, short beside any upstream's idle time-out.
  static constexpr std::chrono::milliseconds watch_delay{10};

  // The limits and the key table are shared with the other shards and outlive this one.
  pool_shard(asio::any_io_executor loop, pool_limits& limits, pool_key_table& keys);
  ~pool_shard();
  pool_shard(const pool_shard&) = delete;
  pool_shard& operator=(const pool_shard&) = delete;

  // The key's connection returned last, or null. With `confirm_open` a connection is first
  // peeked at without blocking, for a forward that cannot be repeated should the upstream have
  // closed it a moment ago, before this loop saw the close.
  std::shared_ptr<upstream_stream> take(const std::string& key, bool confirm_open);
  // A connection whose exchange ended cleanly: handed to the key's oldest waiter, else kept
  // idle within the limits, else closed. `movable`: plain TCP, which another loop may adopt.
  void put(const std::string& key, std::shared_ptr<upstream_stream> stream, bool movable);

  // For another loop that has none: the key's movable connection returned last, detached from
  // this loop.
  std::optional<released_connection> release(const std::string& key, bool confirm_open);
  // Registers a released connection with this shard's loop.
  std::shared_ptr<upstream_stream> adopt(released_connection connection);
  // Whether other loops hold idle connections of the key.
  bool others_hold(const std::string& key);

  // Queues a waiter for the key's next returned connection; the oldest is served first.
  void enqueue(const std::string& key, connection_waiter& waiter);
  // Takes a waiter out of its queue; nothing when it is in none.
  void dequeue(connection_waiter& waiter);

  // Closes the connections idle for the idle time or longer; a timer calls it as they come due.
  void close_expired(clock::time_point now);

  // Readable from any thread.
  std::size_t idle_count() const { return idle_count_.load(std::memory_order_relaxed); }
  const asio::any_io_executor& executor() const { return loop_; }

 private:
  struct idle_entry;
  using entry_list = std::list<std::shared_ptr<idle_entry>>;
  struct key_slot {
    std::atomic<std::size_t>* idle_everywhere = nullptr;
    entry_list idle;                        // returned last at the back
    std::list<connection_waiter*> waiters;  // oldest first
  };
  struct idle_entry {
    key_slot* slot;
    std::shared_ptr<upstream_stream> stream;
    clock::time_point since;
    bool movable;
    // False once the entry left the pool; a wait that completes later finds it so.
    bool in_pool = true;
    // Where the idle watch peeks.
    char probe = 0;
    entry_list::iterator by_age;
    entry_list::iterator by_key;
  };

  key_slot& slot_for(const std::string& key);
  bool admit(key_slot& slot);
  void keep(key_slot& slot, std::shared_ptr<upstream_stream> stream, bool movable);
  void arm_watches();
  void start_due_watches(clock::time_point now);
  void watch(std::shared_ptr<idle_entry> entry);
  std::shared_ptr<upstream_stream> remove(const std::shared_ptr<idle_entry>& entry);
  void close_entry(const std::shared_ptr<idle_entry>& entry);
  void arm_expiry();

  asio::any_io_executor loop_;
  pool_limits& limits_;
  pool_key_table& keys_;
  std::unordered_map<std::string, key_slot> slots_;
  entry_list by_age_;  // idle longest at the front
  std::atomic<std::size_t> idle_count_{0};
  // Connections returned in the last `watch_delay`, oldest first. Their watches start once
  // they have been idle that long: under load most are taken again before then and need none.
  // A close that comes meanwhile is seen by the watch's first look; until then a forward that
  // cannot be repeated still peeks when it takes one, and one that can be is repeated.
  std::vector<std::shared_ptr<idle_entry>> unwatched_;
  asio::steady_timer watch_timer_;
  bool watches_armed_ = false;
  asio::steady_timer expiry_;
  bool expiry_armed_ = false;
  // Handlers still queued on the loop when the shard is gone see this expired.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace rp::proxy
