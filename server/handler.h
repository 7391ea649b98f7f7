#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "http/answer_writer.h"
#include "http/request.h"

namespace rp::server {

// What the listeners hand every complete request to, on the request's own task.
using request_handler = std::function<asio::awaitable<void>(http::request&, http::answer_writer&)>;

}  // namespace rp::server
