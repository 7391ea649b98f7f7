#pragma once

#include <memory>
#include <utility>

#include "base/unique_fd.h"

namespace rp::base {

// A file descriptor with shared owners, closed when the last of them lets it go: for a file
// that several answers of one thread may send from at once.
class shared_fd {
 public:
  shared_fd() = default;
  explicit shared_fd(unique_fd fd)
      : fd_(fd ? std::make_shared<const unique_fd>(std::move(fd)) : nullptr) {}

  int get() const { return fd_ ? fd_->get() : -1; }
  explicit operator bool() const { return fd_ != nullptr; }
  void reset() { fd_.reset(); }

 private:
  std::shared_ptr<const unique_fd> fd_;
};

}  // namespace rp::base
