#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "http/answer_writer.h"
#include "http/request.h"
#include "proxy/http_client.h"

namespace rp::proxy {

// Points an outgoing request at its upstream; called once per forward.
using rewrite_function = std::function<void(upstream_request&)>;

// Forwards one request to an upstream through the process-wide HTTP client and relays the
// answer, or the raw bytes of both connections after a switch of protocols. Returns when the
// answer has been relayed, the failure answer set, or a protocol-switch relay has ended. Raises
// `abort_failure` when an answer body cannot be relayed to its end.
asio::awaitable<void> forward_request(rewrite_function rewrite, http::answer_writer& writer,
                                      http::request& request);

// The text of the failure raised to give up an answer whose body cannot be relayed.
inline constexpr const char* abort_text = "forwarding aborted: the answer could not be relayed";

}  // namespace rp::proxy
