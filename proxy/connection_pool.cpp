#include "proxy/connection_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace rp::proxy {
namespace {

// An idle connection must have nothing to read: bytes or an end of stream mean the upstream
// has closed it or broken the protocol, and it cannot carry another exchange.
bool still_usable(upstream_stream& stream) {
  if (!stream.is_open()) return false;
  char probe;
  ssize_t n = ::recv(stream.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::shared_ptr<upstream_stream> connection_pool::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  close_expired_locked(std::chrono::steady_clock::now());
  // The most recently returned connection is the likeliest to be alive.
  for (auto it = idle_.rbegin(); it != idle_.rend();) {
    if (it->key != key) {
      ++it;
      continue;
    }
    std::shared_ptr<upstream_stream> stream = std::move(it->stream);
    it = std::make_reverse_iterator(idle_.erase(std::next(it).base()));
    if (still_usable(*stream)) return stream;
    stream->close();
  }
  return nullptr;
}

void connection_pool::put(const std::string& key, std::shared_ptr<upstream_stream> stream) {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  close_expired_locked(now);
  auto same_key =
      std::count_if(idle_.begin(), idle_.end(), [&](const entry& e) { return e.key == key; });
  if (static_cast<std::size_t>(same_key) >= max_idle_per_key) {
    stream->close();
    return;
  }
  if (idle_.size() >= max_idle) {
    idle_.front().stream->close();
    idle_.pop_front();
  }
  idle_.push_back({key, std::move(stream), now});
}

void connection_pool::close_expired() {
  std::lock_guard lock(mutex_);
  close_expired_locked(std::chrono::steady_clock::now());
}

std::size_t connection_pool::idle_count() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void connection_pool::close_expired_locked(std::chrono::steady_clock::time_point now) {
  while (!idle_.empty() && now - idle_.front().since >= idle_time) {
    idle_.front().stream->close();
    idle_.pop_front();
  }
}

}  // namespace rp::proxy
