#include "static/recent_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <asio/post.hpp>

namespace rp::static_files {
namespace {

// Enough for the files of a page; a round that opens more opens the rest each time.
constexpr std::size_t most_recent_files = 16;
// Files up to this size are read once for the round, and sent from memory.
constexpr std::int64_t most_content_bytes = 8 * 1024;

struct recent_file {
  std::string name;
  opened_file file;
};

struct recent_files {
  std::vector<recent_file> files;
  bool forget_posted = false;
};

thread_local recent_files recent;

// Posted once in a round that opened a file. The files are forgotten when it is done with,
// whether it ran or its loop was destroyed first, so none outlives the round.
class forget_at_round_end {
 public:
  forget_at_round_end() = default;
  forget_at_round_end(forget_at_round_end&& other) noexcept
      : armed_(std::exchange(other.armed_, false)) {}
  forget_at_round_end& operator=(forget_at_round_end&&) = delete;
  ~forget_at_round_end() {
    if (!armed_) return;
    recent.files.clear();
    recent.forget_posted = false;
  }
  void operator()() const {}

 private:
  bool armed_ = true;
};

// The file's bytes up to the size it had when opened (as an answer sends them), or nothing when
// it has become shorter.
std::shared_ptr<const std::string> read_whole(const opened_file& file) {
  auto content = std::make_shared<std::string>(static_cast<std::size_t>(file.facts.st_size), '\0');
  std::size_t have = 0;
  while (have < content->size()) {
    const ssize_t got = ::pread(file.fd.get(), content->data() + have, content->size() - have,
                                static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return nullptr;
    have += static_cast<std::size_t>(got);
  }
  return content;
}

}  // namespace

opened_file open_recent(const std::string& name, const asio::any_io_executor& loop) {
  for (const recent_file& known : recent.files)
    if (known.name == name) return known.file;
  opened_file file = open_for_serving(name);
  const bool shareable = file.failure == open_failure::none && S_ISREG(file.facts.st_mode);
  if (!shareable || recent.files.size() >= most_recent_files) return file;
  if (!recent.forget_posted) {
    asio::post(loop, forget_at_round_end{});
    recent.forget_posted = true;
  }
  if (file.facts.st_size <= most_content_bytes) file.content = read_whole(file);
  recent.files.push_back({name, file});
  return file;
}

}  // namespace rp::static_files
