#include "base/idle_poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <utility>

#include <asio/execution/context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

namespace rp::base {
namespace {

// Long enough that a client under load, whose next request comes within moments, is never
// cooled; short enough that a connection left idle soon holds only what waiting needs, even when
// thousands of clients arrive at once and then stay silent.
constexpr auto cooling_tick = std::chrono::milliseconds(50);
// Enough for every client of a loaded loop to find its task kept, few enough that a crowd of
// clients going quiet at once holds little more than waiting connections do.
constexpr std::size_t cooling_limit = 64;

}  // namespace

asio::execution_context::id idle_poller::id;

idle_poller::idle_poller(asio::execution_context& context)
    : asio::execution_context::service(context) {}

std::unique_ptr<idle_waiter> idle_poller::wait(const asio::any_io_executor& executor, int fd,
                                               poll_entry& entry,
                                               std::unique_ptr<idle_waiter> waiter) {
  if (!entry.poller) {
    auto& poller = asio::use_service<idle_poller>(asio::query(executor, asio::execution::context));
    if (!poller.add(executor, fd, entry)) return waiter;
    entry.poller = &poller;
  }
  if (waiter->span_ == wait_span::cooling && entry.poller->cooling_count_ >= cooling_limit) {
    return waiter;
  }
  entry.poller->park(executor, entry, std::move(waiter));
  return nullptr;
}

bool idle_poller::cooling_full(const poll_entry& entry) {
  return entry.poller && entry.poller->cooling_count_ >= cooling_limit;
}

void idle_poller::forget(poll_entry& entry) {
  if (idle_waiter* parked = std::exchange(entry.waiter, nullptr)) entry.poller->unlink(parked);
}

void idle_poller::cancel(poll_entry& entry) {
  if (idle_waiter* parked = std::exchange(entry.waiter, nullptr)) {
    std::unique_ptr<idle_waiter> waiter = entry.poller->unlink(parked);
    waiter->cancelled(std::move(waiter));
  }
}

void idle_poller::leave(poll_entry& entry, int fd) {
  if (!entry.poller) return;
  ::epoll_ctl(entry.poller->events_->native_handle(), EPOLL_CTL_DEL, fd, nullptr);
  entry = poll_entry{};
}

void idle_poller::prepare(asio::io_context& loop) {
  asio::use_service<idle_poller>(loop).open(loop.get_executor());
}

bool idle_poller::open(const asio::any_io_executor& executor) {
  if (events_) return true;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return false;
  events_.emplace(executor);
  std::error_code ec;
  events_->assign(epoll, ec);
  if (!ec) return true;
  ::close(epoll);
  events_.reset();
  return false;
}

// Adding a socket that already has input reports it at the next epoll_wait.
bool idle_poller::add(const asio::any_io_executor& executor, int fd, poll_entry& entry) {
  if (!open(executor)) return false;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &entry;
  return ::epoll_ctl(events_->native_handle(), EPOLL_CTL_ADD, fd, &event) == 0;
}

// An event that came while the socket's owner was busy, an end, or bytes that may be left from
// before wake the wait at once; the owner reads before it waits again, so a stale one costs
// one read that finds nothing.
void idle_poller::park(const asio::any_io_executor& executor, poll_entry& entry,
                       std::unique_ptr<idle_waiter> waiter) {
  if (entry.ready || entry.ended || !entry.settled) {
    entry.ready = false;
    asio::post(executor,
               [waiter = std::move(waiter)]() mutable { idle_waiter::resume(std::move(waiter)); });
    return;
  }
  entry.waiter = waiter.get();
  if (waiter->span_ == wait_span::cooling) {
    waiter->entry_ = &entry;
    waiter->parked_tick_ = tick_;
    if (!cooling_clock_) cooling_clock_.emplace(executor);
    if (!cooling_armed_) arm_cooling();
  }
  link(waiter.release());
  if (!armed_) arm();
}

void idle_poller::arm() {
  armed_ = true;
  events_->async_wait(asio::posix::stream_descriptor::wait_read, [this](std::error_code ec) {
    armed_ = false;
    if (!ec) harvest();
  });
}

// Marks every announced socket before waking any, so that no waiter runs while events are
// still being read.
void idle_poller::harvest() {
  std::array<epoll_event, 64> events;
  int got;
  do {
    got = ::epoll_wait(events_->native_handle(), events.data(), events.size(), 0);
    for (int i = 0; i < got; ++i) {
      auto& entry = *static_cast<poll_entry*>(events[i].data.ptr);
      if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) entry.ended = true;
      if (!entry.waiter) {
        entry.ready = true;
        continue;
      }
      entry.settled = false;
      woken_.push_back(unlink(std::exchange(entry.waiter, nullptr)));
    }
  } while (got == static_cast<int>(events.size()));
  if (first_ || oldest_cooling_) arm();
  for (auto& waiter : woken_)
    idle_waiter::resume(std::move(waiter));
  woken_.clear();
}

void idle_poller::arm_cooling() {
  cooling_armed_ = true;
  cooling_clock_->expires_after(cooling_tick);
  cooling_clock_->async_wait([this](std::error_code ec) {
    cooling_armed_ = false;
    if (!ec) cool();
  });
}

// The cooling waits are kept oldest first, so a tick looks only at those it ends.
void idle_poller::cool() {
  ++tick_;
  std::vector<std::unique_ptr<idle_waiter>> cooled;
  while (oldest_cooling_ && tick_ - oldest_cooling_->parked_tick_ >= 2) {
    oldest_cooling_->entry_->waiter = nullptr;
    cooled.push_back(unlink(oldest_cooling_));
  }
  if (oldest_cooling_) arm_cooling();
  for (auto& waiter : cooled)
    waiter->cooled(std::move(waiter));
}

void idle_poller::link(idle_waiter* waiter) {
  if (waiter->span_ == wait_span::cooling) {
    ++cooling_count_;
    waiter->prev_ = newest_cooling_;
    waiter->next_ = nullptr;
    (newest_cooling_ ? newest_cooling_->next_ : oldest_cooling_) = waiter;
    newest_cooling_ = waiter;
    return;
  }
  waiter->prev_ = nullptr;
  waiter->next_ = first_;
  if (first_) first_->prev_ = waiter;
  first_ = waiter;
}

std::unique_ptr<idle_waiter> idle_poller::unlink(idle_waiter* waiter) {
  const bool cooling = waiter->span_ == wait_span::cooling;
  if (cooling) --cooling_count_;
  idle_waiter*& head = cooling ? oldest_cooling_ : first_;
  if (waiter->prev_) waiter->prev_->next_ = waiter->next_;
  if (waiter->next_) waiter->next_->prev_ = waiter->prev_;
  if (head == waiter) head = waiter->next_;
  if (cooling && newest_cooling_ == waiter) newest_cooling_ = waiter->prev_;
  waiter->prev_ = waiter->next_ = nullptr;
  return std::unique_ptr<idle_waiter>(waiter);
}

// The waiters own their sockets, or the tasks that own them, which must go while the loop's
// services still stand.
void idle_poller::shutdown() {
  while (first_)
    unlink(first_);
  while (oldest_cooling_)
    unlink(oldest_cooling_);
  events_.reset();
  cooling_clock_.reset();
}

void close_polled(asio::ip::tcp::socket& socket, poll_entry* entry) {
  std::error_code ignored;
  socket.close(ignored);
  if (entry) idle_poller::cancel(*entry);
}

}  // namespace rp::base
