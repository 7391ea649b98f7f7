#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace rp::base {

class idle_poller;
struct poll_entry;

// How long a wait may last: until the socket may be read, or, for a wait that only keeps a
// task ready for input expected soon, until the poller's cooling ends it.
enum class wait_span { lasting, cooling };

// Something that waits for its socket to become readable, and that the poller owns meanwhile.
class idle_waiter {
 public:
  explicit idle_waiter(wait_span span = wait_span::lasting) : span_(span) {}
  virtual ~idle_waiter() = default;
  // Called once the socket may be read: bytes, its end or an error came. The waiter is the
  // caller's from then on.
  static void resume(std::unique_ptr<idle_waiter> waiter) { waiter->resumed(std::move(waiter)); }

 private:
  friend class idle_poller;
  virtual void resumed(std::unique_ptr<idle_waiter> self) = 0;
  // The owner gave up the wait (`idle_poller::cancel`).
  virtual void cancelled(std::unique_ptr<idle_waiter> self) { resumed(std::move(self)); }
  // A cooling wait lasted past the cooling time.
  virtual void cooled(std::unique_ptr<idle_waiter> self) { resumed(std::move(self)); }
  wait_span span_;
  // A cooling wait's entry and the tick it was parked at, for the cooling clock to end it.
  poll_entry* entry_ = nullptr;
  std::uint32_t parked_tick_ = 0;
  idle_waiter* prev_ = nullptr;
  idle_waiter* next_ = nullptr;
};

// What the poller keeps for one socket, from its first wait until the socket is closed or leaves
// its loop. It must outlive the descriptor: whoever owns both declares it before the socket,
// which then closes first, and the kernel forgets a closed descriptor at once.
struct poll_entry {
  idle_poller* poller = nullptr;
  // Input, an end or an error was announced and nobody has been woken for it.
  bool ready = false;
  // The peer's end or a reset was announced; it stays so, since no later event would say it.
  bool ended = false;
  // The owner's last read left the socket empty (it got nothing, or less than it asked for).
  // A wait that starts otherwise wakes at once: bytes already there announce themselves no
  // more.
  bool settled = false;
  idle_waiter* waiter = nullptr;
};

// Waits for plain sockets (clients between requests and while a forward runs, HTTP/2 clients,
// upstreams for their answers) without a system call per wait. Asio re-arms a socket with an
// epoll_ctl every time a wait for readability starts. Here each socket is added once,
// edge-triggered, to an epoll set of the loop's own; the loop learns of that set's events through
// one wait of Asio's, and reads them with one epoll_wait per round of the loop, for all the sockets
// that wait. Every event counts as readiness (bytes, the end, an error, a reset), so no end of a
// connection goes unseen.
//
// A cooling wait ends with timed_out once it has lasted from one tick of the poller's cooling
// clock (every 50 ms) to the next but one, so between 50 and 100 ms: a task kept for input
// expected soon does not stay for good. A loop parks at most 64 cooling waits; it refuses more,
// as it refuses a socket it cannot take.
class idle_poller : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit idle_poller(asio::execution_context& context);

  // Hands `waiter` to the poller of the loop that runs `executor` until `fd`, which the waiter
  // owns together with `entry`, may be read. Gives the waiter back when the socket cannot be
  // watched this way (no epoll set, or the kernel refused to add it), for an ordinary wait.
  static std::unique_ptr<idle_waiter> wait(const asio::any_io_executor& executor, int fd,
                                           poll_entry& entry, std::unique_ptr<idle_waiter> waiter);
  // True when the loop that watches `entry` already keeps as many cooling waits as it takes,
  // so that a caller can wait the lasting way at once instead of being refused.
  static bool cooling_full(const poll_entry& entry);
  // Takes back the waiter parked for `entry`, if one is, and destroys it.
  static void forget(poll_entry& entry);
  // Ends the wait parked for `entry`, if one is, through a post: for an owner that closes the
  // socket under its own wait, which the kernel then stops announcing.
  static void cancel(poll_entry& entry);
  // Takes `fd` out of its loop's epoll set, before it moves to another loop; nothing may be
  // parked for it. Its next wait starts afresh on whatever loop it is then.
  static void leave(poll_entry& entry, int fd);
  // Makes the loop's epoll set now, while descriptors are plentiful, rather than at the first
  // wait; a loop without one still serves, with Asio's waits.
  static void prepare(asio::io_context& loop);

 private:
  void shutdown() override;
  bool open(const asio::any_io_executor& executor);
  bool add(const asio::any_io_executor& executor, int fd, poll_entry& entry);
  void park(const asio::any_io_executor& executor, poll_entry& entry,
            std::unique_ptr<idle_waiter> waiter);
  void arm();
  void harvest();
  void arm_cooling();
  void cool();
  void link(idle_waiter* waiter);
  std::unique_ptr<idle_waiter> unlink(idle_waiter* waiter);

  // The loop's epoll set, made by `prepare` or else at the first wait.
  std::optional<asio::posix::stream_descriptor> events_;
  bool armed_ = false;
  // The waiters, linked through themselves, so a wait allocates nothing: the lasting ones in
  // any order, the cooling ones oldest first.
  idle_waiter* first_ = nullptr;
  idle_waiter* oldest_cooling_ = nullptr;
  idle_waiter* newest_cooling_ = nullptr;
  std::size_t cooling_count_ = 0;
  std::vector<std::unique_ptr<idle_waiter>> woken_;
  // The cooling clock runs while cooling waits are parked.
  std::optional<asio::steady_timer> cooling_clock_;
  bool cooling_armed_ = false;
  std::uint32_t tick_ = 0;
};

// The poller's wait for a coroutine or any other completion handler: completes with no error
// once `fd` may be read, with operation_aborted when `idle_poller::cancel` ends it, and with
// operation_not_supported when the socket cannot wait here (then wait the ordinary way).
template <class Handler>
class handler_waiter final : public idle_waiter {
 public:
  handler_waiter(Handler handler, wait_span span)
      : idle_waiter(span), handler_(std::move(handler)) {}

  // The handler of a waiter that the poller handed back, for a wait elsewhere.
  static Handler take(std::unique_ptr<idle_waiter> self) {
    return std::move(static_cast<handler_waiter&>(*self).handler_);
  }
  static void post_completion(std::unique_ptr<idle_waiter> self, std::error_code ec) {
    Handler handler = take(std::move(self));
    const auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  }

 private:
  // The poller wakes its waiters from a completion of the same loop.
  void resumed(std::unique_ptr<idle_waiter> self) override {
    Handler handler = take(std::move(self));
    const auto executor = asio::get_associated_executor(handler);
    asio::dispatch(executor, [handler = std::move(handler)]() mutable {
      std::move(handler)(std::error_code{});
    });
  }
  void cancelled(std::unique_ptr<idle_waiter> self) override {
    post_completion(std::move(self), asio::error::operation_aborted);
  }
  void cooled(std::unique_ptr<idle_waiter> self) override {
    post_completion(std::move(self), asio::error::timed_out);
  }

  Handler handler_;
};

template <class Token>
auto async_wait_readable(const asio::any_io_executor& executor, int fd, poll_entry& entry,
                         Token&& token, wait_span span = wait_span::lasting) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [executor, fd, &entry, span](auto handler) {
        using waiter_type = handler_waiter<decltype(handler)>;
        std::unique_ptr<idle_waiter> refused = idle_poller::wait(
            executor, fd, entry, std::make_unique<waiter_type>(std::move(handler), span));
        if (refused)
          waiter_type::post_completion(std::move(refused), asio::error::operation_not_supported);
      },
      token);
}

// Waits until `socket` may be read: in its loop's idle poller, or with Asio's wait when the
// poller cannot take the socket. A closed socket fails with bad_descriptor, and a wait that
// `close_polled` ends with operation_aborted, as Asio's waits do. An operation, not a coroutine,
// so that a task waiting for its peer keeps no frame for the wait.
template <class Token>
auto async_wait_readable(asio::ip::tcp::socket& socket, poll_entry& entry, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&socket, &entry](auto handler) {
        using waiter_type = handler_waiter<decltype(handler)>;
        if (!socket.is_open()) {
          socket.async_wait(asio::ip::tcp::socket::wait_read, std::move(handler));
          return;
        }
        std::unique_ptr<idle_waiter> refused = idle_poller::wait(
            socket.get_executor(), socket.native_handle(), entry,
            std::make_unique<waiter_type>(std::move(handler), wait_span::lasting));
        if (refused)
          socket.async_wait(asio::ip::tcp::socket::wait_read,
                            waiter_type::take(std::move(refused)));
      },
      token);
}

// Closes a socket that may have a wait parked in the idle poller, and ends that wait: the kernel
// announces nothing more for a closed socket. `entry` is null for a socket that never waits
// there.
void close_polled(asio::ip::tcp::socket& socket, poll_entry* entry);

}  // namespace rp::base
