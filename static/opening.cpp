/*
 * Opens a file for an answer and sorts failures into the classes the answer needs. The checks
 * after opening use facts read from the descriptor, so they hold for the very file that was
 * opened, even if the name is pointed elsewhere meanwhile. `fd` is set only when `failure` stays
 * none.
 */
#include "static/opening.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "static/key_file_watch.h"

namespace rp::static_files {
namespace {

open_failure class_of(int error_number) {
  if (error_number == ENOENT) return open_failure::missing;
  if (error_number == EACCES || error_number == EPERM) return open_failure::denied;
  return open_failure::other;
}

// The system cannot take such a name whole, and must never see it cut short.
bool has_nul(const std::string& name) {
  return name.find('\0') != std::string::npos;
}

}  // namespace

open_failure classify_open_error(int error_number, const std::string& name) {
  open_failure failure = class_of(error_number);
  if (failure != open_failure::other) return failure;
  // Checks ever longer prefixes, starting past a leading "/". For "/a/b.txt/c" it tries "/a", then
  // "/a/b.txt"; if that is no directory, the name is missing.
  for (std::size_t end = name.find('/', 1);; end = name.find('/', end + 1)) {
    std::string prefix = name.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/') {
      struct stat facts {};
      if (has_nul(prefix) || ::stat(prefix.c_str(), &facts) != 0) return open_failure::other;
      if (!S_ISDIR(facts.st_mode)) return open_failure::missing;
    }
    if (end == std::string::npos) return open_failure::other;
  }
}

opened_file open_for_serving(const std::string& name) {
  opened_file file;
  if (has_nul(name)) {
    file.failure = classify_open_error(EINVAL, name);
    return file;
  }
  // Non-blocking, so that a named pipe without a writer cannot hold the thread.
  base::unique_fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    file.failure = classify_open_error(errno, name);
  } else if (::fstat(fd.get(), &file.facts) != 0) {
    // The file did open, so walking the prefixes of its name would explain nothing.
    file.failure = class_of(errno);
  } else if (is_private_key(file.facts)) {
    file.failure = open_failure::missing;
  } else {
    file.fd = base::shared_fd(std::move(fd));
  }
  return file;
}

}  // namespace rp::static_files
