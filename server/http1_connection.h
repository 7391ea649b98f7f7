#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "server/handler.h"
#include "server/tls_stream.h"

namespace rp::server {

// Serves HTTP/1.x requests on a connection until the client closes it, a request cannot be
// taken, an answer asks for the connection to be closed, or a handler takes the connection
// over. `peer` is the client's address as host:port. There is no time-out. The task returned
// ends when the connection first waits for its client: the connection then waits without one,
// and goes on in tasks of its own, on the socket's executor, as the client sends.
asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, std::string peer,
                                  request_handler handler);
asio::awaitable<void> serve_http1(tls_stream stream, std::string peer, request_handler handler);

// The raw answer for a request head that cannot be taken, by status (400, 431, 501, 505) and
// the description that follows the reason (may be empty).
std::string refusal_answer(int status, std::string_view description);

}  // namespace rp::server
