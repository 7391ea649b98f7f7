#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "router/context.h"

namespace rp::router {

// What one access-log line reports.
struct access_entry {
  std::chrono::system_clock::time_point finished;
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string_view client_ip;
  std::string_view method;
  std::string path;  // with "?" and the raw query when there is one
  const std::vector<std::string>* errors = nullptr;
};

// The access-log line with its error lines, ending in a line feed.
std::string format_access_line(const access_entry& entry, bool colours);
// The same, appended to `out`.
void append_access_line(std::string& out, const access_entry& entry, bool colours);

// The peer's IP address in canonical text form from "host:port", or empty when the host part
// is not an IP address.
std::string client_ip(std::string_view remote_addr);

// True when standard output is a terminal and TERM is not "dumb".
bool colours_wanted();

// Writes one access-log line per request on standard output, after the rest of the chain.
class access_log_layer {
 public:
  explicit access_log_layer(bool colours) : colours_(colours) {}
  asio::awaitable<void> serve(context& ctx) const;

 private:
  bool colours_;
};

}  // namespace rp::router
