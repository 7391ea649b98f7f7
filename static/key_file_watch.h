#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/unique_fd.h"

namespace rp::static_files {

// How the watch settles; the defaults suit a server, tests take shorter ones.
struct key_watch_timing {
  // How often the thread settles, when nothing happens, that no change is pending.
  std::chrono::milliseconds settle_period{1000};
  // Slack for the coarse clock of change times and for a change in flight during a check.
  std::chrono::milliseconds margin{1000};
};

// Knows which file "key.pem" of the working directory names, so that a served file can be told
// apart from the private key without looking the key file up for every request. A thread waits
// on an inotify watch of the directory and looks the name up again when it changes.
//
// What the thread has not seen yet is covered by change times: naming a file "key.pem" (a
// rename, a link, a new file) gives that file a fresh change time, and a file changed since
// shortly before the last settled check is looked up as before. While "key.pem" is a symbolic
// link, whose target may change without an event here, every check looks it up.
class key_file_watch {
 public:
  // Starts watching the working directory; null when the system refuses a watch or a thread.
  static std::unique_ptr<key_file_watch> start(key_watch_timing times = {});

  ~key_file_watch();
  key_file_watch(const key_file_watch&) = delete;
  key_file_watch& operator=(const key_file_watch&) = delete;

  // Whether `facts` (of an opened file) are those of the key file. Safe from any thread.
  bool is_key(const struct stat& facts) const;

 private:
  struct snapshot {
    bool looks_up = true;  // every check looks "key.pem" up
    bool present = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t settled_until_ns = 0;  // the name's changes before this time are known
  };

  key_file_watch(base::unique_fd inotify, base::unique_fd stop, key_watch_timing times);
  void watch_changes();
  static snapshot look_up_key_file();
  void publish(const snapshot& next);
  snapshot read() const;

  const base::unique_fd inotify_;
  const base::unique_fd stop_;
  const key_watch_timing times_;
  // A sequence lock: odd while the thread rewrites the fields below.
  std::atomic<std::uint32_t> sequence_{0};
  std::atomic<bool> looks_up_{true};
  std::atomic<bool> present_{false};
  std::atomic<std::uint64_t> device_{0};
  std::atomic<std::uint64_t> inode_{0};
  std::atomic<std::int64_t> settled_until_ns_{0};
  std::thread thread_;
};

// Whether `facts` are those of the private-key file: through the process's watch once
// `watch_key_file` has set one up, otherwise by looking "key.pem" up.
bool is_private_key(const struct stat& facts);

// Sets up the process's watch of the working directory, for the life of the process. When the
// system refuses it, each check keeps looking the key file up.
void watch_key_file();

}  // namespace rp::static_files
