#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "proxy/upstream_stream.h"

namespace rp::proxy {

// Idle upstream connections, shared by all forwards and guarded by its own lock. At most
// `max_idle` are kept in all and `max_idle_per_key` per key; the connection idle longest goes
// first; none is kept longer than `idle_time`.
class connection_pool {
 public:
  static constexpr std::size_t max_idle = 100;
  static constexpr std::size_t max_idle_per_key = 2;
  static constexpr std::chrono::seconds idle_time{90};

  // An idle connection for the key that still looks usable, or null.
  std::shared_ptr<upstream_stream> take(const std::string& key);
  // Keeps the connection for reuse, or closes it when the limits say so.
  void put(const std::string& key, std::shared_ptr<upstream_stream> stream);
  // Closes the connections idle longer than `idle_time`.
  void close_expired();
  std::size_t idle_count();

 private:
  struct entry {
    std::string key;
    std::shared_ptr<upstream_stream> stream;
    std::chrono::steady_clock::time_point since;
  };
  void close_expired_locked(std::chrono::steady_clock::time_point now);

  std::mutex mutex_;
  std::list<entry> idle_;  // longest idle first
};

}  // namespace rp::proxy
