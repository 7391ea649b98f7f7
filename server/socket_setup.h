#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>

namespace rp::server {

// An endpoint as text: "1.2.3.4:80", "[::1]:80"; an IPv4 peer arriving over an IPv6 socket is
// written as IPv4.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// Opens a listening socket on `address` (":" and a port number or service name; an empty
// port lets the system choose), on all local addresses, IPv6 and IPv4 alike where the system
// allows. On failure returns "listen tcp <address>: <reason>".
std::variant<asio::ip::tcp::acceptor, std::string> listen_tcp(const asio::any_io_executor& ex,
                                                              std::string_view address);

// No-delay and TCP keep-alive probes every 15 seconds on an accepted connection.
void configure_accepted(asio::ip::tcp::socket& socket);

// True for accept failures that pass: too many open files, no buffer space and the like.
bool is_temporary_accept_error(std::error_code ec);

}  // namespace rp::server
