#include "server/client_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace rp::server {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A close watch that waits in the idle poller, joined by a read that must end once the socket
// is closed: before closing, a connection lingers in such a read, and a deadline closes the
// socket when the client never ends. The kernel announces nothing for a closed socket, so the
// close itself must end the watch, as Asio's close ends its own waits.
TEST(ClientInput, ClosingTheSocketEndsAWatchParkedInThePoller) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  server.non_blocking(true);
  base::poll_entry entry;
  client_input<tcp::socket> input(server);
  input.wait_through(entry);

  input.watch(std::make_shared<int>(0));
  std::optional<std::error_code> filled;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { filled = co_await input.fill(); }, asio::detached);
  io.run_for(20ms);
  io.restart();
  ASSERT_TRUE(input.reading());
  ASSERT_FALSE(filled);

  base::close_polled(server, &entry);
  io.run_for(20ms);
  ASSERT_TRUE(filled);
  EXPECT_TRUE(*filled);
  EXPECT_FALSE(input.reading());
}

}  // namespace
}  // namespace rp::server
