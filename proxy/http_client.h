#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "http/answer_writer.h"
#include "http/header_map.h"
#include "http/request.h"
#include "proxy/cancel_scope.h"
#include "proxy/connection_pool.h"
#include "proxy/response_parser.h"

namespace rp::proxy {

// A request on its way to an upstream.
struct upstream_request {
  std::string method;
  http::url url;
  // The upstream address, host:port, as configured.
  std::string address;
  // The outgoing Host; empty means the upstream address.
  std::string host;
  http::header_map headers;
  // The body, read while it is sent; null when the request has none.
  http::body_reader* body = nullptr;
  // The body's declared length, or -1 when it is sent chunked.
  std::int64_t content_length = 0;
  int proto_major = 1;
  int proto_minor = 1;
};

class exchange_body;

// The upstream's answer: its head and its body stream. For a switch of protocols the body is
// empty and `switched` carries the upstream connection itself.
struct upstream_answer {
  response_head head;
  std::unique_ptr<exchange_body> body;
  std::unique_ptr<http::raw_connection> switched;
};

// The body of an answer. Reading it to its end and closing it gives the connection back to the
// pool; closing it earlier closes the connection.
class exchange_body : public http::body_reader {
 public:
  // Trailers that followed the body; known once it has been read to its end.
  virtual const http::header_map& trailers() const = 0;
  // Ends the exchange. Must be awaited before the request that the exchange sends is gone.
  virtual base::maybe_ready<void> close() = 0;
};

// The process-wide upstream HTTP client: its connection pool and proxy settings are shared by
// every forward, on every loop.
class http_client {
 public:
  // Carries the request to its upstream and returns the answer head with its body stream, or
  // the failure's text. Ending the scope aborts the exchange at any point.
  asio::awaitable<std::variant<upstream_answer, std::string>> exchange(upstream_request& request,
                                                                       cancel_scope& scope);

  connection_pool& pool() { return pool_; }

 private:
  connection_pool pool_;
};

http_client& default_client();

}  // namespace rp::proxy
