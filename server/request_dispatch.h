#pragma once

#include <asio/awaitable.hpp>

#include "http/answer_writer.h"
#include "http/request.h"
#include "server/handler.h"

namespace rp::server {

// Answers the requests that the server answers itself (OPTIONS with the asterisk target, an
// expectation other than "100-continue") and hands every other one to the handler.
asio::awaitable<void> dispatch_request(http::request& request, http::answer_writer& writer,
                                       const request_handler& handler);

}  // namespace rp::server
