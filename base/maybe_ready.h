#pragma once

#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

namespace rp::base {

// The outcome of an operation that usually completes at once: its value, or the awaitable that
// completes it. Awaiting always costs a coroutine frame, even for a value at hand, so callers on
// a hot path look first:
//
//   base::maybe_ready<std::error_code> step = sink.end(...);
//   if (step.ready()) {
//     ec = step.value();
//   } else {
//     ec = co_await step.rest();
//   }
//
// and others await `as_awaitable()`. Either way the value or the rest is taken once.
template <class T>
class [[nodiscard]] maybe_ready {
 public:
  maybe_ready(T value) : state_(std::move(value)) {}
  maybe_ready(asio::awaitable<T> rest) : state_(std::move(rest)) {}

  bool ready() const { return state_.index() == 0; }
  T value() { return std::move(std::get<0>(state_)); }
  asio::awaitable<T> rest() { return std::move(std::get<1>(state_)); }

  asio::awaitable<T> as_awaitable() && {
    if (!ready()) return rest();
    return hand_back(value());
  }

 private:
  static asio::awaitable<T> hand_back(T value) { co_return value; }

  std::variant<T, asio::awaitable<T>> state_;
};

// Done at once, or the awaitable that completes it.
template <>
class [[nodiscard]] maybe_ready<void> {
 public:
  maybe_ready() = default;
  maybe_ready(asio::awaitable<void> rest) : rest_(std::move(rest)) {}

  bool ready() const { return !rest_.valid(); }
  asio::awaitable<void> rest() { return std::move(rest_); }

  asio::awaitable<void> as_awaitable() && {
    if (!ready()) return rest();
    return nothing();
  }

 private:
  static asio::awaitable<void> nothing() { co_return; }

  asio::awaitable<void> rest_;
};

}  // namespace rp::base
