#include "proxy/pool_shard.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <asio/post.hpp>

namespace rp::proxy {
namespace {

using asio::ip::tcp;

// An idle connection must have nothing to read: bytes or an end of stream mean the upstream
// has closed it or broken the protocol, and it cannot carry another exchange.
bool quiet(upstream_stream& stream) {
  if (!stream.is_open()) return false;
  char probe;
  ssize_t n = ::recv(stream.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

// --- released_connection ---------------------------------------------------------------------

released_connection::released_connection(released_connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), protocol_(other.protocol_) {}

released_connection& released_connection::operator=(released_connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    protocol_ = other.protocol_;
  }
  return *this;
}

released_connection::~released_connection() {
  if (fd_ >= 0) ::close(fd_);
}

int released_connection::take_fd() {
  return std::exchange(fd_, -1);
}

// --- pool_shard ------------------------------------------------------------------------------

pool_shard::pool_shard(asio::any_io_executor loop, pool_limits& limits, pool_key_table& keys)
    : loop_(std::move(loop)), limits_(limits), keys_(keys), watch_timer_(loop_), expiry_(loop_) {}

pool_shard::~pool_shard() {
  alive_.reset();
  while (!by_age_.empty())
    close_entry(by_age_.front());
}

std::shared_ptr<upstream_stream> pool_shard::take(const std::string& key, bool confirm_open) {
  key_slot& slot = slot_for(key);
  while (!slot.idle.empty()) {
    std::shared_ptr<upstream_stream> stream = remove(slot.idle.back());
    if (!confirm_open || quiet(*stream)) return stream;
    stream->close();
  }
  return nullptr;
}

void pool_shard::put(const std::string& key, std::shared_ptr<upstream_stream> stream,
                     bool movable) {
  key_slot& slot = slot_for(key);
  if (!slot.waiters.empty()) {
    // Handed over, the connection is never idle, so no idle limit applies to it.
    connection_waiter& oldest = *slot.waiters.front();
    dequeue(oldest);
    oldest.hand(std::move(stream));
    return;
  }
  if (!admit(slot)) {
    stream->close();
    return;
  }
  keep(slot, std::move(stream), movable);
}

std::optional<released_connection> pool_shard::release(const std::string& key, bool confirm_open) {
  key_slot& slot = slot_for(key);
  while (!slot.idle.empty() && slot.idle.back()->movable) {
    std::shared_ptr<upstream_stream> stream = remove(slot.idle.back());
    if (confirm_open && !quiet(*stream)) {
      stream->close();
      continue;
    }
    std::error_code ec;
    tcp protocol = stream->socket().local_endpoint(ec).protocol();
    if (ec) continue;
    stream->leave_loop();
    int fd = stream->socket().release(ec);
    if (ec) continue;
    return released_connection(fd, protocol);
  }
  return std::nullopt;
}

std::shared_ptr<upstream_stream> pool_shard::adopt(released_connection connection) {
  tcp::socket socket(loop_);
  std::error_code ec;
  const int fd = connection.take_fd();
  socket.assign(connection.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<upstream_stream>(std::move(socket));
}

bool pool_shard::others_hold(const std::string& key) {
  key_slot& slot = slot_for(key);
  return slot.idle_everywhere->load(std::memory_order_relaxed) > slot.idle.size();
}

void pool_shard::enqueue(const std::string& key, connection_waiter& waiter) {
  key_slot& slot = slot_for(key);
  waiter.queue_ = &slot.waiters;
  waiter.place_ = slot.waiters.insert(slot.waiters.end(), &waiter);
}

void pool_shard::dequeue(connection_waiter& waiter) {
  if (!waiter.queue_) return;
  waiter.queue_->erase(waiter.place_);
  waiter.queue_ = nullptr;
}

void pool_shard::close_expired(clock::time_point now) {
  while (!by_age_.empty() && now - by_age_.front()->since >= pool_sizes::idle_time)
    close_entry(by_age_.front());
}

pool_shard::key_slot& pool_shard::slot_for(const std::string& key) {
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    it = slots_.try_emplace(key).first;
    it->second.idle_everywhere = &keys_.idle_counter(key);
  }
  return it->second;
}

// Over the total, the connection idle longest on this loop makes room. Other loops' connections
// are not this thread's to close: when this loop holds none, the returned one is closed.
bool pool_shard::admit(key_slot& slot) {
  for (;;) {
    switch (limits_.admit(*slot.idle_everywhere)) {
      case pool_limits::admission::admitted:
        return true;
      case pool_limits::admission::key_full:
        return false;
      case pool_limits::admission::total_full:
        if (by_age_.empty()) return false;
        close_entry(by_age_.front());
        break;
    }
  }
}

void pool_shard::keep(key_slot& slot, std::shared_ptr<upstream_stream> stream, bool movable) {
  auto entry = std::make_shared<idle_entry>();
  entry->slot = &slot;
  entry->stream = std::move(stream);
  entry->since = clock::now();
  entry->movable = movable;
  entry->by_age = by_age_.insert(by_age_.end(), entry);
  entry->by_key = slot.idle.insert(slot.idle.end(), entry);
  idle_count_.fetch_add(1, std::memory_order_relaxed);
  unwatched_.push_back(std::move(entry));
  arm_watches();
  arm_expiry();
}

void pool_shard::arm_watches() {
  if (watches_armed_ || unwatched_.empty()) return;
  watches_armed_ = true;
  watch_timer_.expires_at(unwatched_.front()->since + watch_delay);
  watch_timer_.async_wait([this, alive = std::weak_ptr<char>(alive_)](std::error_code) {
    if (alive.expired()) return;
    watches_armed_ = false;
    start_due_watches(clock::now());
    arm_watches();
  });
}

void pool_shard::start_due_watches(clock::time_point now) {
  auto due = unwatched_.begin();
  for (; due != unwatched_.end() && (*due)->since + watch_delay <= now; ++due)
    if ((*due)->in_pool) watch(std::move(*due));
  unwatched_.erase(unwatched_.begin(), due);
}

// A peek rather than a wait for readiness: starting a wait re-arms the socket with a system
// call of its own, which also reports the socket writable once more, while a peek that finds
// nothing stays queued. Whatever it completes with while the entry is in the pool (a byte, the
// end, an error) means the connection cannot carry another exchange.
void pool_shard::watch(std::shared_ptr<idle_entry> entry) {
  upstream_stream& stream = *entry->stream;
  // Taken before the handler takes the entry: the order of the arguments is not fixed.
  const auto probe = asio::buffer(&entry->probe, 1);
  stream.socket().async_receive(probe, tcp::socket::message_peek,
                                [this, entry = std::move(entry)](std::error_code, std::size_t) {
                                  if (entry->in_pool) close_entry(entry);
                                });
}

std::shared_ptr<upstream_stream> pool_shard::remove(const std::shared_ptr<idle_entry>& entry) {
  std::shared_ptr<idle_entry> keep_alive = entry;
  keep_alive->in_pool = false;
  keep_alive->slot->idle.erase(keep_alive->by_key);
  by_age_.erase(keep_alive->by_age);
  limits_.release(*keep_alive->slot->idle_everywhere);
  idle_count_.fetch_sub(1, std::memory_order_relaxed);
  std::error_code ignored;
  keep_alive->stream->socket().cancel(ignored);
  return std::move(keep_alive->stream);
}

void pool_shard::close_entry(const std::shared_ptr<idle_entry>& entry) {
  remove(entry)->close();
}

void pool_shard::arm_expiry() {
  if (expiry_armed_ || by_age_.empty()) return;
  expiry_armed_ = true;
  expiry_.expires_at(by_age_.front()->since + pool_sizes::idle_time);
  expiry_.async_wait([this, alive = std::weak_ptr<char>(alive_)](std::error_code) {
    if (alive.expired()) return;
    expiry_armed_ = false;
    close_expired(clock::now());
    arm_expiry();
  });
}

}  // namespace rp::proxy
