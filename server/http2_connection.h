#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "server/handler.h"
#include "server/tls_stream.h"

namespace rp::server {

// Serves HTTP/2 on a TLS connection whose handshake chose "h2", each request stream on a task
// of its own, until the client closes the connection or breaks the protocol. The client has 10
// seconds to send its connection preface and then 2 seconds for its first frame. `peer` is the
// client's address as host:port.
asio::awaitable<void> serve_http2(tls_stream stream, std::string peer, request_handler handler);

}  // namespace rp::server
