#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "http/answer_writer.h"
#include "http/request.h"
#include "router/context.h"

namespace rp::router {

// Routes requests by method to catch-all routes ("/*name": every path that begins with "/").
// Every chain starts with the layers added by `use`, in order.
class router {
 public:
  // In debug mode, says that the router is being made with the given layers.
  router();

  void use(handler layer);
  // Registers the pattern "/*name" for the method; `handler_name` is shown in debug mode.
  void handle(std::string_view method, std::string_view pattern, handler final_handler,
              std::string_view handler_name);

  // Answers one request on the caller's task.
  asio::awaitable<void> serve(http::request& request, http::answer_writer& writer) const;

 private:
  struct route {
    std::string method;
    std::string parameter;
    std::vector<handler> chain;
  };

  const route* find(std::string_view method) const;
  asio::awaitable<void> serve_not_found(http::request& request, http::answer_writer& writer) const;

  std::vector<handler> layers_;
  std::vector<route> routes_;
};

// The redirect target for a request whose path is empty: the request URL with the path the
// "X-Forwarded-Prefix" header names, or "/".
std::string trailing_slash_target(const http::request& request, std::string& new_path);

// The HTML body of a redirect to the target.
std::string redirect_body(std::string_view target, int status);

}  // namespace rp::router
