/*
 * Tells whether an opened file is the working directory's key.pem, comparing device and inode
 * instead of names. The thread in watch_changes drains inotify events, looks the name up again
 * when one concerns it, and publishes a snapshot through a sequence lock. is_key reads that
 * snapshot on the calling thread and makes a fresh lookup when the snapshot cannot settle the
 * question. watch_key_file installs the process-wide watch that is_private_key consults.
 */
#include "static/key_file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace rp::static_files {
namespace {

// Written at start-up into the working directory, next to the served files.
constexpr const char* key_file_name = "key.pem";

// Covers the name appearing, vanishing or moving, and the directory itself going or moving. Plain
// writes to the key file are left out, since they keep its inode.
constexpr std::uint32_t name_changes = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::int64_t nanoseconds_of(const struct timespec& time) {
  return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

std::int64_t wall_clock_ns() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds_of(now);
}

bool looked_up_is_key(const struct stat& facts) {
  struct stat key {};
  // stat follows a symbolic link, so the link's target is what gets compared.
  if (::stat(key_file_name, &key) != 0) return false;
  return key.st_dev == facts.st_dev && key.st_ino == facts.st_ino;
}

// What the events queued so far say.
struct drained_events {
  bool key_name_changed = false;
  bool watch_gone = false;  // the directory went away, or the queue cannot be read
};

drained_events drain_events(int inotify) {
  drained_events result;
  // Events are read in place through a cast, hence the alignment. inotify hands out whole events
  // only, so the loop below never meets a cut one.
  alignas(struct inotify_event) std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = ::read(inotify, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return result;
    if (got <= 0) {
      result.watch_gone = true;
      return result;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer.data() + at);
      // The kernel queues IN_IGNORED once the watch is removed, and no further events follow it.
      if ((event->mask & IN_IGNORED) != 0) result.watch_gone = true;
      // Events without a name are about the directory itself, or an overflowed queue.
      if (event->len == 0 || std::strcmp(event->name, key_file_name) == 0)
        result.key_name_changed = true;
      // `len` includes the padding after the name, so the name's own length would not reach the
      // next event.
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
}

std::atomic<const key_file_watch*> process_watch{nullptr};

}  // namespace

std::unique_ptr<key_file_watch> key_file_watch::start(key_watch_timing times) {
  base::unique_fd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  base::unique_fd stop(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!inotify || !stop) return nullptr;
  if (inotify_add_watch(inotify.get(), ".", name_changes) < 0) return nullptr;
  // std::thread throws system_error when no thread can be started. The constructor is private,
  // which rules out make_unique.
  try {
    return std::unique_ptr<key_file_watch>(
        new key_file_watch(std::move(inotify), std::move(stop), times));
  } catch (const std::system_error&) {
    return nullptr;
  }
}

key_file_watch::key_file_watch(base::unique_fd inotify, base::unique_fd stop,
                               key_watch_timing times)
    : inotify_(std::move(inotify)), stop_(std::move(stop)), times_(times) {
  // The thread uses the other members at once, so it starts in the body, after they have all been
  // initialised.
  thread_ = std::thread([this] { watch_changes(); });
}

key_file_watch::~key_file_watch() {
  // Nothing reads this count back, so stop_ stays readable and ends the loop even if the thread is
  // not yet in poll.
  const std::uint64_t one = 1;
  while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

bool key_file_watch::is_key(const struct stat& facts) const {
  const snapshot known = read();
  const std::int64_t margin_ns = std::chrono::nanoseconds(times_.margin).count();
  // With a margin of 1 s and a state settled at 10 s, a file changed at 9.5 s is looked up, while
  // one changed at 8.9 s is judged by the snapshot.
  const bool changed_lately = nanoseconds_of(facts.st_ctim) >= known.settled_until_ns - margin_ns;
  if (known.looks_up || changed_lately) return looked_up_is_key(facts);
  return known.present && known.device == facts.st_dev && known.inode == facts.st_ino;
}

void key_file_watch::watch_changes() {
  snapshot known;
  bool first = true;
  for (;;) {
    // Every change made before this moment queued its event before the drain below.
    const std::int64_t checked_at = wall_clock_ns();
    const drained_events events = drain_events(inotify_.get());
    if (events.watch_gone) {
      // A default snapshot has looks_up set, so later checks do their own lookup and the thread
      // can end.
      publish(snapshot{});
      return;
    }
    if (first || events.key_name_changed) known = look_up_key_file();
    first = false;
    // look_up_key_file leaves this field at 0, so it is set afterwards. It moves forward each
    // round, even when no event came.
    known.settled_until_ns = checked_at;
    publish(known);

    std::array<pollfd, 2> waits{{{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
    // The timeout lets a quiet directory settle again each period, so a recently changed file soon
    // falls behind the margin and needs no more lookups.
    const int period_ms = static_cast<int>(times_.settle_period.count());
    if (::poll(waits.data(), waits.size(), period_ms) < 0 && errno != EINTR) {
      publish(snapshot{});
      return;
    }
    if (waits[1].revents != 0) return;
  }
}

key_file_watch::snapshot key_file_watch::look_up_key_file() {
  snapshot found;
  struct stat facts {};
  if (::lstat(key_file_name, &facts) != 0) {
    // ENOENT is a firm answer: there is no key file. After another error, or for a symbolic link,
    // looks_up stays true and each check looks for itself.
    found.looks_up = errno != ENOENT;
  } else if (!S_ISLNK(facts.st_mode)) {
    found = {false, true, facts.st_dev, facts.st_ino, 0};
  }
  return found;
}

void key_file_watch::publish(const snapshot& next) {
  // Only the watch thread publishes, so its own last value can be loaded relaxed.
  const std::uint32_t at = sequence_.load(std::memory_order_relaxed);
  sequence_.store(at + 1, std::memory_order_relaxed);
  // Keeps the field stores from being seen without the odd number before them; the release store
  // at the end does the same for the even one.
  std::atomic_thread_fence(std::memory_order_release);
  looks_up_.store(next.looks_up, std::memory_order_relaxed);
  present_.store(next.present, std::memory_order_relaxed);
  device_.store(next.device, std::memory_order_relaxed);
  inode_.store(next.inode, std::memory_order_relaxed);
  settled_until_ns_.store(next.settled_until_ns, std::memory_order_relaxed);
  sequence_.store(at + 2, std::memory_order_release);
}

key_file_watch::snapshot key_file_watch::read() const {
  for (;;) {
    const std::uint32_t before = sequence_.load(std::memory_order_acquire);
    const snapshot seen{
        looks_up_.load(std::memory_order_relaxed), present_.load(std::memory_order_relaxed),
        device_.load(std::memory_order_relaxed), inode_.load(std::memory_order_relaxed),
        settled_until_ns_.load(std::memory_order_relaxed)};
    // Keeps the field loads ahead of the second look at the sequence. An odd number, or 4 before
    // and 6 after, means the fields may mix two snapshots, so the loop reads again.
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1) == 0 && sequence_.load(std::memory_order_relaxed) == before) return seen;
  }
}

bool is_private_key(const struct stat& facts) {
  const key_file_watch* watch = process_watch.load(std::memory_order_acquire);
  return watch != nullptr ? watch->is_key(facts) : looked_up_is_key(facts);
}

void watch_key_file() {
  // After a refused start the pointer is still null, so a later call tries again.
  if (process_watch.load(std::memory_order_acquire) != nullptr) return;
  // Never destroyed: request threads check against it until the process ends.
  process_watch.store(key_file_watch::start().release(), std::memory_order_release);
}

}  // namespace rp::static_files
