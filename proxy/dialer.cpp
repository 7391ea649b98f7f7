/*
 * Resolves a host name and races TCP connects to its addresses, one task per address family.
 * dial() creates the shared race state, arms the time limit and the scope's hook, looks the name
 * up, then starts the tasks and sleeps on a timer until the race is done. Success, time-out,
 * cancellation and the last failed task all end it through finish(), and whichever comes first
 * decides the result. Tasks hold a share of the state because the losing one may still be running
 * after dial() has returned.
 */
#include "proxy/dialer.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/tcp_tuning.h"
#include "base/text.h"

namespace rp::proxy {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto connect_time_limit = std::chrono::seconds(30);
constexpr auto fallback_delay = std::chrono::milliseconds(300);
constexpr int keep_alive_seconds = 30;

std::string endpoint_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// The state shared by the connection attempts of one dial; all of it lives on the caller's
// executor, so no lock is needed.
struct race {
  explicit race(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}

  // Closing the sockets makes their pending connects complete with an error, so the losing task
  // winds up; done, already set, keeps such errors from replacing the recorded failure.
  void finish() {
    done = true;
    for (tcp::socket* s : in_flight) {
      std::error_code ignored;
      s->close(ignored);
    }
    wake.cancel();
  }

  std::optional<tcp::socket> winner;
  // host:port as asked for, for failures that name no address tried.
  std::string address;
  std::string failure;
  int running = 0;
  bool done = false;
  std::vector<tcp::socket*> in_flight;
  asio::steady_timer wake;
};

asio::awaitable<void> try_endpoints(std::shared_ptr<race> state, std::vector<tcp::endpoint> eps,
                                    bool delayed) {
  auto ex = co_await asio::this_coro::executor;
  if (delayed) {
    // Runs its full length even when the first family fails sooner; a race decided meanwhile is
    // noticed by the loop's first check.
    asio::steady_timer pause(ex, fallback_delay);
    co_await pause.async_wait(use_tuple);
  }
  for (const tcp::endpoint& endpoint : eps) {
    if (state->done) break;
    tcp::socket socket(ex);
    state->in_flight.push_back(&socket);
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    // The list points at a local of this iteration, so the entry must go before the socket does,
    // or finish() would close a dangling pointer.
    std::erase(state->in_flight, &socket);
    // A connect that succeeds after the race is decided is dropped: its socket closes at the end
    // of this iteration.
    if (!ec && !state->done) {
      state->winner.emplace(std::move(socket));
      state->finish();
      break;
    }
    if (ec && !state->done)
      state->failure = "dial tcp " + endpoint_text(endpoint) + ": connect: " + base::error_text(ec);
  }
  if (--state->running == 0 && !state->done) state->finish();
}

asio::awaitable<std::variant<std::vector<tcp::endpoint>, std::string>> resolve(
    const std::string& host, std::uint16_t port) {
  std::error_code parse_error;
  asio::ip::address literal = asio::ip::make_address(host, parse_error);
  if (!parse_error) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data)
    co_return "dial tcp: lookup " + host + ": no such host";
  if (ec) co_return "dial tcp: lookup " + host + ": " + base::error_text(ec);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results)
    endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) co_return "dial tcp: lookup " + host + ": no such host";
  co_return endpoints;
}

}  // namespace

asio::awaitable<std::variant<tcp::socket, std::string>> dial(std::string host, std::uint16_t port,
                                                             cancel_scope& scope) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<race>(ex);
  state->address = host + ":" + std::to_string(port);
  asio::steady_timer limit(ex, connect_time_limit);
  // Destroying the timer on an early return also completes this wait, with an error; the handler
  // therefore holds its own share of the state.
  limit.async_wait([state](std::error_code ec) {
    if (ec || state->done) return;
    state->failure = "dial tcp " + state->address + ": i/o timeout";
    state->finish();
  });
  std::size_t hook = scope.on_cancel([state] {
    if (state->done) return;
    state->failure = cancel_scope::cancelled_text;
    state->finish();
  });

  auto resolved = co_await resolve(host, port);
  if (auto* error = std::get_if<std::string>(&resolved)) {
    scope.forget(hook);
    co_return *error;
  }
  if (state->done) {
    scope.forget(hook);
    co_return state->failure;
  }
  auto& endpoints = std::get<std::vector<tcp::endpoint>>(resolved);
  std::vector<tcp::endpoint> primaries, fallbacks;
  // The first address sets the preferred family: v6, v4, v6 gives two primaries and one fallback,
  // each list in resolver order.
  for (const auto& e : endpoints) {
    (e.address().is_v6() == endpoints.front().address().is_v6() ? primaries : fallbacks)
        .push_back(e);
  }
  // Each task counts itself out: from 2, the first family to fail leaves 1 and the race goes on;
  // the second failure ends it.
  state->running = fallbacks.empty() ? 1 : 2;
  asio::co_spawn(ex, try_endpoints(state, primaries, false), [](std::exception_ptr) {});
  if (!fallbacks.empty())
    asio::co_spawn(ex, try_endpoints(state, fallbacks, true), [](std::exception_ptr) {});
  while (!state->done)
    co_await state->wake.async_wait(use_tuple);
  limit.cancel();
  scope.forget(hook);
  if (!state->winner) co_return state->failure;
  base::tune_tcp_connection(state->winner->native_handle(), keep_alive_seconds);
  co_return std::move(*state->winner);
}

}  // namespace rp::proxy
