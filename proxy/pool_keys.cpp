/*
 * Builds pool keys and creates each key's shared idle counter on first use.
 */
#include "proxy/pool_keys.h"

namespace rp::proxy {

std::string pool_key(std::string_view proxy_authority, std::string_view upstream_address) {
  std::string key(proxy_authority);
  key += "|http|";
  key += upstream_address;
  return key;
}

std::atomic<std::size_t>& pool_key_table::idle_counter(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& counter = counters_[key];
  if (!counter) counter = std::make_unique<std::atomic<std::size_t>>(0);
  // Usable after the lock is gone, as counters are never erased.
  return *counter;
}

}  // namespace rp::proxy
