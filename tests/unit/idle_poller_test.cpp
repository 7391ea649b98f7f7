#include "base/idle_poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

namespace rp::base {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// What became of a waiter; when it is resumed its socket comes back here.
struct probe_state {
  int resumed = 0;
  bool destroyed = false;
  std::optional<tcp::socket> socket;
};

// Owns its socket as a waiting connection does.
class probe_waiter final : public idle_waiter {
 public:
  probe_waiter(tcp::socket socket, probe_state& state)
      : socket_(std::move(socket)), state_(state) {}
  ~probe_waiter() override { state_.destroyed = true; }
  int fd() { return socket_.native_handle(); }

 private:
  void resumed(std::unique_ptr<idle_waiter>) override {
    ++state_.resumed;
    state_.socket.emplace(std::move(socket_));
  }
  tcp::socket socket_;
  probe_state& state_;
};

// A connected pair on loopback: the client end and the accepted end.
std::pair<tcp::socket, tcp::socket> connected(asio::io_context& io) {
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  return {std::move(client), acceptor.accept()};
}

class IdlePoller : public ::testing::Test {
 protected:
  // Parks `socket` with the poller of `io_`, as its owner would after a read that emptied it
  // (`settled`) or one that did not; the poller must take it.
  void park(tcp::socket socket, poll_entry& entry, probe_state& state, bool settled = true) {
    entry.settled = settled;
    auto waiter = std::make_unique<probe_waiter>(std::move(socket), state);
    const int fd = waiter->fd();
    EXPECT_EQ(idle_poller::wait(io_.get_executor(), fd, entry, std::move(waiter)), nullptr);
  }
  void settle() {
    io_.run_for(30ms);
    io_.restart();
  }

  // Declared before the loop, whose end closes the sockets still parked, so they outlive them.
  poll_entry entries_[6];
  asio::io_context io_;
};

TEST_F(IdlePoller, WakesForBytesTheEndAndAReset) {
  const struct {
    const char* name;
    void (*act)(tcp::socket&);
  } cases[] = {
      {"bytes", [](tcp::socket& s) { asio::write(s, asio::buffer("x", 1)); }},
      {"end", [](tcp::socket& s) { s.shutdown(tcp::socket::shutdown_send); }},
      {"reset",
       [](tcp::socket& s) {
         s.set_option(asio::socket_base::linger(true, 0));
         s.close();
       }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    probe_state state;
    auto [client, server] = connected(io_);
    park(std::move(server), entries_[i], state);
    settle();
    EXPECT_EQ(state.resumed, 0);
    c.act(client);
    settle();
    EXPECT_EQ(state.resumed, 1);
  }
}

// What came before a wait starts announces itself no more: bytes or an end marked while the
// owner was busy, or bytes a read left behind. Each wakes the wait at once.
TEST_F(IdlePoller, WaitWakesAtOnceForWhatCameBefore) {
  const struct {
    const char* name;
    bool settled;
    void (*act)(tcp::socket&);
    bool by_mark;  // else the mark of the event is dropped, to show the other rule alone
  } cases[] = {
      {"bytes came while busy", true, [](tcp::socket& s) { asio::write(s, asio::buffer("b", 1)); },
       true},
      {"the last read did not empty the socket", false, [](tcp::socket&) {}, false},
      {"an end came while busy", true,
       [](tcp::socket& s) { s.shutdown(tcp::socket::shutdown_send); }, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    poll_entry& entry = entries_[i];
    probe_state state;
    auto [client, server] = connected(io_);
    park(std::move(server), entry, state);
    asio::write(client, asio::buffer("a", 1));
    settle();
    ASSERT_EQ(state.resumed, 1);
    // Busy now: whatever comes is only marked, since another socket keeps the poller reading.
    c.act(client);
    probe_state other;
    auto [other_client, other_server] = connected(io_);
    park(std::move(other_server), entries_[3 + i], other);
    settle();
    if (c.by_mark) {
      EXPECT_TRUE(entry.ready);
    } else {
      entry.ready = false;
    }

    park(std::move(*state.socket), entry, state, c.settled);
    settle();
    EXPECT_EQ(state.resumed, 2);
    EXPECT_FALSE(entry.ready);
    EXPECT_EQ(other.resumed, 0);
    idle_poller::forget(entries_[3 + i]);
  }
}

// A completion handler's wait: it completes when bytes come, ends with operation_aborted when
// its owner cancels it (as one that closes the socket must), and reports at once a socket the
// poller cannot take.
TEST_F(IdlePoller, HandlerWaitCompletesIsCancelledOrRefused) {
  const struct {
    const char* name;
    bool refused;
    void (*act)(tcp::socket& client, poll_entry& entry);
    std::error_code expected;
  } cases[] = {
      {"bytes",
       false,
       [](tcp::socket& client, poll_entry&) { asio::write(client, asio::buffer("x", 1)); },
       {}},
      {"cancel", false, [](tcp::socket&, poll_entry& entry) { idle_poller::cancel(entry); },
       asio::error::operation_aborted},
      {"refused", true, [](tcp::socket&, poll_entry&) {}, asio::error::operation_not_supported},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto [client, server] = connected(io_);
    poll_entry& entry = entries_[i];
    entry.settled = true;
    std::optional<std::error_code> got;
    const int fd = c.refused ? -1 : server.native_handle();
    async_wait_readable(io_.get_executor(), fd, entry,
                        asio::bind_executor(io_, [&got](std::error_code ec) { got = ec; }));
    settle();
    EXPECT_EQ(got.has_value(), c.refused);
    c.act(client, entry);
    settle();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
  }
}

// The wait for a socket: in the poller, else with Asio's wait when the poller refuses the socket
// (here: the descriptor is already in its set under another entry), and bad_descriptor for a
// closed socket, which the kernel no longer announces.
TEST_F(IdlePoller, SocketWaitFallsBackToAsiosWait) {
  auto [client, server] = connected(io_);
  std::optional<std::error_code> polled, refused, closed;
  auto record = [this](std::optional<std::error_code>& into) {
    return asio::bind_executor(io_, [&into](std::error_code ec) { into = ec; });
  };
  entries_[0].settled = entries_[1].settled = true;
  async_wait_readable(server, entries_[0], record(polled));
  async_wait_readable(server, entries_[1], record(refused));
  settle();
  EXPECT_FALSE(polled.has_value());
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(entries_[1].poller, nullptr);
  asio::write(client, asio::buffer("x", 1));
  settle();
  EXPECT_EQ(polled, std::error_code{});
  EXPECT_EQ(refused, std::error_code{});

  // Closed after a wait in the poller, whose entry still names the poller.
  auto [other_client, other_server] = connected(io_);
  entries_[2].settled = true;
  async_wait_readable(other_server, entries_[2], record(closed));
  asio::write(other_client, asio::buffer("x", 1));
  settle();
  ASSERT_EQ(closed, std::error_code{});
  other_server.close();
  closed.reset();
  async_wait_readable(other_server, entries_[2], record(closed));
  settle();
  EXPECT_EQ(closed, asio::error::bad_descriptor);
}

// A cooling wait ends with timed_out once it has lasted between one and two ticks of the
// cooling clock (50 ms each); a lasting one stays, and bytes end either at once. A cooled
// wait leaves its entry free.
TEST_F(IdlePoller, CoolingWaitsEndAfterTheCoolingTime) {
  const struct {
    const char* name;
    wait_span span;
    bool bytes_first;
    std::optional<std::error_code> expected;
  } cases[] = {
      {"cooling", wait_span::cooling, false, asio::error::timed_out},
      {"lasting", wait_span::lasting, false, std::nullopt},
      {"cooling, bytes first", wait_span::cooling, true, std::error_code{}},
      {"cooling, after one that ended early", wait_span::cooling, false, asio::error::timed_out},
  };
  std::optional<std::error_code> got[std::size(cases)];
  std::vector<std::pair<tcp::socket, tcp::socket>> pairs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    pairs.push_back(connected(io_));
    entries_[i].settled = true;
    async_wait_readable(io_.get_executor(), pairs[i].second.native_handle(), entries_[i],
                        asio::bind_executor(io_, [&got, i](std::error_code ec) { got[i] = ec; }),
                        cases[i].span);
    if (cases[i].bytes_first) asio::write(pairs[i].first, asio::buffer("x", 1));
  }
  io_.run_for(40ms);
  io_.restart();
  EXPECT_FALSE(got[0].has_value()) << "cooled before a whole tick";
  io_.run_for(200ms);
  io_.restart();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i], cases[i].expected);
  }

  // Bytes after the cooling find no waiter: they are marked for the next wait, which they wake.
  asio::write(pairs[0].first, asio::buffer("y", 1));
  settle();
  EXPECT_TRUE(entries_[0].ready);
  std::optional<std::error_code> again;
  async_wait_readable(io_.get_executor(), pairs[0].second.native_handle(), entries_[0],
                      asio::bind_executor(io_, [&again](std::error_code ec) { again = ec; }),
                      wait_span::cooling);
  settle();
  EXPECT_EQ(again, std::error_code{});
  idle_poller::forget(entries_[1]);
}

// A loop keeps a bounded number of cooling waits; the next is refused as a socket the poller
// cannot take is, and a lasting wait is still taken. Whether the loop is full can be asked first.
TEST_F(IdlePoller, CoolingWaitsBeyondTheLimitAreRefused) {
  constexpr std::size_t limit = 64;
  std::vector<poll_entry> entries(limit + 2);
  std::vector<std::pair<tcp::socket, tcp::socket>> pairs;
  std::vector<std::optional<std::error_code>> got(limit + 2);
  for (std::size_t i = 0; i < limit + 2; ++i) {
    pairs.push_back(connected(io_));
    entries[i].settled = true;
    const wait_span span = i == limit + 1 ? wait_span::lasting : wait_span::cooling;
    async_wait_readable(io_.get_executor(), pairs[i].second.native_handle(), entries[i],
                        asio::bind_executor(io_, [&got, i](std::error_code ec) { got[i] = ec; }),
                        span);
  }
  settle();
  EXPECT_FALSE(got[limit - 1].has_value());
  EXPECT_EQ(got[limit], asio::error::operation_not_supported);
  EXPECT_TRUE(idle_poller::cooling_full(entries[limit]));
  idle_poller::forget(entries[0]);
  EXPECT_FALSE(idle_poller::cooling_full(entries[limit]));
  EXPECT_FALSE(got[limit + 1].has_value());
  for (poll_entry& entry : entries)
    idle_poller::forget(entry);
}

// The loop's end destroys the waiters it still holds, with the sockets they own.
TEST_F(IdlePoller, WaitersStillParkedGoWithTheLoop) {
  probe_state state;
  {
    poll_entry entry;
    asio::io_context loop;
    auto [client, server] = connected(loop);
    auto waiter = std::make_unique<probe_waiter>(std::move(server), state);
    const int fd = waiter->fd();
    entry.settled = true;
    ASSERT_EQ(idle_poller::wait(loop.get_executor(), fd, entry, std::move(waiter)), nullptr);
    loop.run_for(10ms);
    EXPECT_FALSE(state.destroyed);
  }
  EXPECT_TRUE(state.destroyed);
  EXPECT_EQ(state.resumed, 0);
}

}  // namespace
}  // namespace rp::base
