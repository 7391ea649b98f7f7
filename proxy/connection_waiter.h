#pragma once

#include <list>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "proxy/upstream_stream.h"

namespace rp::proxy {

class pool_shard;

// A forward that found no idle connection, waiting on its loop for whatever comes first: a
// connection another forward of that loop returns (handed over directly), its own dial, or the
// end of its scope. Used from its loop's thread only.
class connection_waiter {
 public:
  explicit connection_waiter(const asio::any_io_executor& loop);

  // The connection is the waiter's from now on; wakes it.
  void hand(std::shared_ptr<upstream_stream> stream);
  void wake();
  // Returns once woken; at once when that has happened already.
  asio::awaitable<void> wait();

  // The connection handed over, if any; the caller owns it from then on.
  std::shared_ptr<upstream_stream> take_handed() { return std::move(handed_); }
  // Whether a shard's queue holds the waiter, so that a returned connection may come to it.
  bool queued() const { return queue_ != nullptr; }

 private:
  friend class pool_shard;

  bool woken_ = false;
  std::shared_ptr<upstream_stream> handed_;
  asio::steady_timer signal_;
  // Set by the shard while it queues the waiter, for removal in constant time.
  std::list<connection_waiter*>* queue_ = nullptr;
  std::list<connection_waiter*>::iterator place_;
};

}  // namespace rp::proxy
