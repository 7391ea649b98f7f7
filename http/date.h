#pragma once

#include <chrono>
#include <string>

namespace rp::http {

// IMF-fixdate (RFC 9110 section 5.6.7): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::chrono::system_clock::time_point t);

// The "Date" value for now; formatted at most once per second per thread.
const std::string& current_http_date();

}  // namespace rp::http
