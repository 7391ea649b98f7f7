/*
 * Builds the exception for a failed network operation, classing it as a broken connection from the
 * error code, not the text.
 */
#include "base/failure.h"

#include <cerrno>

#include "base/text.h"

namespace rp::base {

bool is_broken_connection(std::error_code ec) {
  return is_system_error(ec) && (ec.value() == EPIPE || ec.value() == ECONNRESET);
}

failure network_failure(std::string_view op, std::string_view local, std::string_view remote,
                        std::error_code ec) {
  std::string text(op);
  text += " tcp ";
  text += local;
  text += "->";
  text += remote;
  text += ": ";
  // For "write" and EPIPE the text ends "write: broken pipe"; other categories get no call name.
  if (is_system_error(ec)) {
    text += op;
    text += ": ";
    text += errno_text(ec.value());
  } else {
    text += ec.message();
  }
  return failure(text, is_broken_connection(ec));
}

}  // namespace rp::base
