#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rp::proxy {

// The key connections are pooled under: the proxy (empty when direct), the scheme and the
// upstream address. Connections of one key are interchangeable.
std::string pool_key(std::string_view proxy_authority, std::string_view upstream_address);

// How many connections of each key are idle, over all loops. A loop looks a key up here once
// and keeps the counter, so the lock is off the path of every forward; a counter lives as long
// as the table.
class pool_key_table {
 public:
  std::atomic<std::size_t>& idle_counter(const std::string& key);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<std::size_t>>> counters_;
};

}  // namespace rp::proxy
