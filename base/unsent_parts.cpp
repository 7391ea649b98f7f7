/*
 * Sends a few buffers in gathered writes; skip moves next_ and the front part past what the kernel
 * took, so a later send resumes there.
 */
#include "base/unsent_parts.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <asio/error.hpp>

namespace rp::base {

void unsent_parts::reset(std::initializer_list<std::string_view> parts) {
  next_ = count_ = 0;
  for (std::string_view part : parts) {
    // Only the address is kept, so the bytes must outlive the sending.
    if (!part.empty()) parts_[count_++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
}

std::error_code unsent_parts::send(int fd, int flags) {
  while (next_ < count_) {
    msghdr message{};
    message.msg_iov = parts_.data() + next_;
    message.msg_iovlen = count_ - next_;
    ssize_t n = ::sendmsg(fd, &message, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      skip(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return asio::error::would_block;
    } else if (errno != EINTR) {
      return std::error_code(errno, std::system_category());
    }
  }
  return std::error_code{};
}

void unsent_parts::skip(std::size_t n) {
  // With parts of 10 and 20 bytes, n = 15 finishes the first and leaves the second 15 bytes,
  // starting 5 in.
  while (n > 0 && next_ < count_) {
    iovec& part = parts_[next_];
    const std::size_t taken = std::min(n, part.iov_len);
    part.iov_base = static_cast<char*>(part.iov_base) + taken;
    part.iov_len -= taken;
    n -= taken;
    if (part.iov_len == 0) ++next_;
  }
}

}  // namespace rp::base
