#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace rp::proxy {

// The life of one forward. Ending it (the client went away, or the forward is over) runs the
// registered hooks once, which close whatever upstream socket the forward is using, so that any
// operation pending on it fails at once. Used from the request's own task only.
class cancel_scope {
 public:
  // The failure text of an exchange that the scope's end cut short.
  static constexpr const char* cancelled_text = "context canceled";

  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    auto hooks = std::move(hooks_);
    for (auto& hook : hooks)
      hook.second();
  }
  bool cancelled() const { return cancelled_; }

  // Runs the hook at the end of the scope, or at once when it has ended. The number returned
  // withdraws it (`forget`) once what it guards is gone.
  std::size_t on_cancel(std::function<void()> hook) {
    if (cancelled_) {
      hook();
      return 0;
    }
    hooks_.emplace_back(++last_id_, std::move(hook));
    return last_id_;
  }
  void forget(std::size_t id) {
    std::erase_if(hooks_, [id](const auto& hook) { return hook.first == id; });
  }

 private:
  bool cancelled_ = false;
  std::size_t last_id_ = 0;
  std::vector<std::pair<std::size_t, std::function<void()>>> hooks_;
};

}  // namespace rp::proxy
