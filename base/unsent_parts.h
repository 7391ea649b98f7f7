#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>
#include <system_error>

namespace rp::base {

// The parts of one write on a non-blocking socket, sent with plain system calls over as many
// calls as the socket needs. A direct send does not post a completion to the loop as an
// asynchronous write does even when the socket takes everything at once, which is the usual
// case; the caller waits for room only when `send` reports would_block.
class unsent_parts {
 public:
  static constexpr std::size_t max_parts = 4;

  // Empty parts are skipped; at most max_parts non-empty ones.
  void reset(std::initializer_list<std::string_view> parts);
  // Sends as much as the socket takes now (flags for sendmsg, such as MSG_MORE): no error once
  // everything went, asio's would_block when the socket is full, else the socket's error.
  std::error_code send(int fd, int flags);
  // What is left to send.
  std::span<const iovec> rest() const { return {parts_.data() + next_, count_ - next_}; }

 private:
  void skip(std::size_t n);

  std::array<iovec, max_parts> parts_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

}  // namespace rp::base
