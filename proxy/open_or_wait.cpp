/*
 * Races a new dial against a connection returned by another forward and answers the caller with
 * whichever comes first. Both sides meet in one shared dial_race, whose queued waiter means the
 * race is still open; taking it off the queue decides it. A dial that succeeds after that goes to
 * the pool through put.
 */
#include "proxy/open_or_wait.h"

#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>

namespace rp::proxy {
namespace {

// Shared by the forward and its dial, which may outlive the forward.
struct dial_race {
  dial_race(pool_shard& s, std::string k, bool m)
      : shard(s), key(std::move(k)), movable(m), waiter(s.executor()) {}

  // Whether the forward still waits for the dial: neither served by a hand-off nor gone.
  bool forward_waits() const { return waiter.queued(); }
  void settle(opened_connection result) {
    // Off the queue first, so that put can't hand a connection to a forward that already has its
    // answer.
    shard.dequeue(waiter);
    dialed = std::move(result);
    waiter.wake();
  }
  void give_up() {
    shard.dequeue(waiter);
    dial_scope.cancel();
    waiter.wake();
  }

  pool_shard& shard;
  std::string key;
  bool movable;
  connection_waiter waiter;
  cancel_scope dial_scope;
  std::optional<opened_connection> dialed;
};

std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "dial failed";
  }
}

asio::awaitable<void> run_dial(std::shared_ptr<dial_race> race, connection_opener open) {
  opened_connection result = co_await open(race->dial_scope);
  if (race->forward_waits()) {
    race->settle(std::move(result));
    co_return;
  }
  if (auto* stream = std::get_if<std::shared_ptr<upstream_stream>>(&result))
    race->shard.put(race->key, std::move(*stream), race->movable);
}

}  // namespace

asio::awaitable<std::variant<obtained_connection, std::string>> open_or_wait(
    pool_shard& shard, std::string key, bool movable, connection_opener open, cancel_scope& scope) {
  auto race = std::make_shared<dial_race>(shard, std::move(key), movable);
  // Queued before the dial starts: a dial that finds no queued waiter would pool its connection
  // instead of settling.
  shard.enqueue(race->key, race->waiter);
  asio::co_spawn(shard.executor(), run_dial(race, std::move(open)),
                 [race](std::exception_ptr failure) {
                   // An exception from the opener becomes the forward's error text, or is dropped
                   // once the race is decided.
                   if (failure && race->forward_waits()) race->settle(failure_text(failure));
                 });
  // The raw pointer holds because this coroutine owns the race until the hook is forgotten.
  std::size_t hook = scope.on_cancel([r = race.get()] { r->give_up(); });
  co_await race->waiter.wait();
  scope.forget(hook);

  if (std::shared_ptr<upstream_stream> handed = race->waiter.take_handed()) {
    if (!scope.cancelled()) co_return obtained_connection{std::move(handed), true};
    // Handed over but cancelled before resuming: put offers the connection to the next waiter.
    shard.put(race->key, std::move(handed), movable);
  }
  if (scope.cancelled() || !race->dialed) co_return std::string(cancel_scope::cancelled_text);
  if (auto* error = std::get_if<std::string>(&*race->dialed)) co_return std::move(*error);
  co_return obtained_connection{
      std::get<std::shared_ptr<upstream_stream>>(std::move(*race->dialed)), false};
}

}  // namespace rp::proxy
