#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace rp::http {

// IMF-fixdate (RFC 9110 section 5.6.7): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::chrono::system_clock::time_point t);

// The IMF-fixdate of the last second asked for, formatted again only when the second changes:
// answers ask for the same second (now, a file's modification time) many times in a row.
class http_date_cache {
 public:
  // Valid until the next call with another second.
  const std::string& text(std::chrono::system_clock::time_point t);

 private:
  std::time_t second_ = -1;
  bool filled_ = false;
  std::string text_;
};

// The "Date" value for now; formatted at most once per second per thread.
const std::string& current_http_date();

}  // namespace rp::http
