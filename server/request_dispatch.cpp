#include "server/request_dispatch.h"

namespace rp::server {
namespace {

asio::awaitable<void> answered() {
  co_return;
}

}  // namespace

// The handler's awaitable is handed back as it is, so that a request the server does not answer
// itself costs no coroutine frame here.
asio::awaitable<void> dispatch_request(http::request& request, http::answer_writer& writer,
                                       const request_handler& handler) {
  std::string_view expect = request.headers.get("Expect");
  if (request.method == "OPTIONS" && request.target == "*") {
    writer.header().set("Content-Length", "0");
  } else if (!expect.empty() && !request.expect_continue &&
             !http::has_token(expect, "100-continue")) {
    writer.header().set("Connection", "close");
    writer.write_header(417);
  } else {
    return handler(request, writer);
  }
  return answered();
}

}  // namespace rp::server
