#pragma once

#include <exception>
#include <string>

#include <asio/awaitable.hpp>

#include "http/request.h"
#include "router/context.h"

namespace rp::router {

// The request as received, as text: request line, Host, Transfer-Encoding, Connection: close
// when the request asked for it, the other headers sorted, an empty line; each line ending in
// CRLF. The values of Authorization, Proxy-Authorization and Cookie lines are masked.
std::string dump_request(const http::request& request);

// What the recovery layer knows of a caught failure.
struct caught_failure {
  std::string text;
  bool broken_connection = false;
  // Where it was raised, as text; empty for a broken connection, whose entry shows none. A
  // described stack reads the program's debug information, which then stays in memory.
  std::string stack;
};

caught_failure describe_failure(std::exception_ptr failure);

// The entry for standard error, prefix and date included, ending in a line feed.
std::string recovery_entry(const caught_failure& failure, const std::string& dump);

// Catches any failure raised behind it on the request's task and turns it into an entry on
// standard error and a 500 answer, or, for a broken connection, into an error recorded for the
// access-log line.
class recovery_layer {
 public:
  asio::awaitable<void> serve(context& ctx) const;
};

}  // namespace rp::router
