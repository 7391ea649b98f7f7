/*
 * A wake-up signal for one coroutine, made of a flag and a timer that is cancelled rather than
 * left to expire.
 */
#include "proxy/connection_waiter.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace rp::proxy {

connection_waiter::connection_waiter(const asio::any_io_executor& loop)
    : signal_(loop, asio::steady_timer::time_point::max()) {}

void connection_waiter::hand(std::shared_ptr<upstream_stream> stream) {
  handed_ = std::move(stream);
  wake();
}

void connection_waiter::wake() {
  woken_ = true;
  signal_.cancel();
}

asio::awaitable<void> connection_waiter::wait() {
  // A cancel with no wait pending has no effect; the flag keeps such an early wake.
  while (!woken_)
    co_await signal_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace rp::proxy
