#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "proxy/cancel_scope.h"

namespace rp::proxy {

// Opens a TCP connection to host:port. Resolving the name and connecting share one 30 s
// time-out; when the name has addresses of both families, the other family is tried 300 ms
// after the first if no connection stands by then. The connection gets no-delay and TCP
// keep-alive probes every 30 s. Ending the scope abandons the attempt. On failure returns
// "dial tcp <address>: <reason>".
asio::awaitable<std::variant<asio::ip::tcp::socket, std::string>> dial(std::string host,
                                                                       std::uint16_t port,
                                                                       cancel_scope& scope);

}  // namespace rp::proxy
