/*
 * Rethrows a stored exception to recover its type, so that the log line can carry its text when it
 * is a std::exception.
 */
#include "server/task_escape.h"

#include <stdexcept>

#include "base/log.h"

namespace rp::server {

void report_escape(std::exception_ptr escaped, const std::string& peer) {
  if (!escaped) return;
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    base::log_line("http: panic serving " + peer + ": " + e.what());
  } catch (...) {
    base::log_line("http: panic serving " + peer);
  }
}

}  // namespace rp::server
