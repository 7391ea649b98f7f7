#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "proxy/cancel_scope.h"
#include "proxy/pool_shard.h"
#include "proxy/upstream_stream.h"

namespace rp::proxy {

using opened_connection = std::variant<std::shared_ptr<upstream_stream>, std::string>;

// Opens a new connection along a forward's route, or gives the failure's text; ending the scope
// abandons the attempt. Must not refer to anything of the forward: the dial may outlive it.
using connection_opener = std::function<asio::awaitable<opened_connection>(cancel_scope&)>;

struct obtained_connection {
  std::shared_ptr<upstream_stream> stream;
  // It has carried an exchange before, so the upstream may have closed it in the meantime.
  bool reused = false;
};

// For a forward that found no idle connection: starts a dial and waits, on the shard's loop,
// for whichever comes first, a connection that another forward returns (the waiter queued
// longest gets it) or the dial. A dial that loses goes to the pool like any returned
// connection. Ending the scope ends the wait and the dial, with the cancellation's text.
asio::awaitable<std::variant<obtained_connection, std::string>> open_or_wait(
    pool_shard& shard, std::string key, bool movable, connection_opener open, cancel_scope& scope);

}  // namespace rp::proxy
