/*
 * Lists an open directory by walking a duplicate descriptor through a stream and asking fstatat
 * for the facts of each name relative to that stream. The duplicate shares its offset with the
 * caller's descriptor, so the walk rewinds before it reads. A failure ends the walk with a text
 * built by failure_text, and the entries gathered before it stay in the result.
 */
#include "static/directory_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/text.h"

namespace rp::static_files {
namespace {

struct dir_closer {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using dir_handle = std::unique_ptr<DIR, dir_closer>;

std::string failure_text(const char* operation, const std::string& path, int error_number) {
  return std::string(operation) + " " + path + ": " + base::errno_text(error_number);
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

directory_read read_directory(int fd, const std::string& directory_name) {
  directory_read result;
  // The stream takes a descriptor of its own, so the caller's stays valid after it closes.
  int own_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  dir_handle dir(own_fd < 0 ? nullptr : ::fdopendir(own_fd));
  if (!dir) {
    // Saved first, since close may overwrite errno. fdopendir takes the descriptor over only when
    // it succeeds.
    int error_number = errno;
    if (own_fd >= 0) ::close(own_fd);
    result.error = failure_text("readdirent", directory_name, error_number);
    return result;
  }
  ::rewinddir(dir.get());
  for (;;) {
    // readdir returns null both at the end and on failure; only a changed errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) result.error = failure_text("readdirent", directory_name, errno);
      return result;
    }
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    struct stat facts {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      result.error = failure_text("lstat", directory_name + "/" + entry->d_name, errno);
      return result;
    }
    result.entries.push_back(
        {entry->d_name, S_ISDIR(facts.st_mode), static_cast<bool>(S_ISLNK(facts.st_mode))});
  }
}

}  // namespace rp::static_files
