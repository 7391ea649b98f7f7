#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "router/context.h"
#include "router/router.h"

namespace rp::cmd {

// The trimmed-path prefix of requests that go to the gateway.
inline constexpr std::string_view gateway_prefix = "quillbrook/v1";

// Registers the catch-all route with the dispatch handler for the nine methods.
void routes(router::router& r);

// Prints the trimmed path and picks the answer: gateway, static files, backend or not found.
asio::awaitable<void> dispatch(router::context& ctx);

// Forwards the request to the upstream address (host:port, used verbatim).
asio::awaitable<void> reverseProxy(router::context& ctx, const std::string& address);

// The request path without its leading slashes.
std::string_view trimmed_path(std::string_view path);

}  // namespace rp::cmd
