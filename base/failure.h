#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

#include "base/stack_trace.h"

namespace rp::base {

// A failure raised inside request handling. It travels up the coroutine chain to the
// recovery layer, which logs it with the calls that were active where it was raised.
class failure : public std::runtime_error {
 public:
  explicit failure(const std::string& message, bool broken_connection = false)
      : std::runtime_error(message),
        broken_connection_(broken_connection),
        stack_(stack_trace::capture(1)) {}

  // The failure is a write or read on a connection that the peer has closed (EPIPE or
  // ECONNRESET): nothing can be answered on it.
  bool broken_connection() const { return broken_connection_; }
  const stack_trace& stack() const { return stack_; }

 private:
  bool broken_connection_;
  stack_trace stack_;
};

// A network operation's failure, worded as "<op> tcp <local>-><remote>: <call>: <reason>" so
// that the peer's vanishing reads "broken pipe" or "connection reset by peer".
failure network_failure(std::string_view op, std::string_view local, std::string_view remote,
                        std::error_code ec);

// True when the error is the peer's vanishing: EPIPE or ECONNRESET.
bool is_broken_connection(std::error_code ec);

}  // namespace rp::base
