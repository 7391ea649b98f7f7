#include "proxy/connection_pool.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

namespace rp::proxy {
namespace {

using asio::ip::tcp;

// Real TCP connections on 127.0.0.1: the pool end is handed out as the upstream connection,
// the other end stays here to play the upstream.
class ConnectionPool : public ::testing::Test {
 protected:
  std::shared_ptr<upstream_stream> connect() {
    tcp::socket ours(io_);
    ours.connect(acceptor_.local_endpoint());
    upstreams_.push_back(acceptor_.accept());
    return std::make_shared<upstream_stream>(std::move(ours));
  }

  // Blocks until the upstream's bytes or end of stream have reached our end, so that the pool
  // sees them; reads nothing.
  static void wait_readable(upstream_stream& stream) {
    pollfd fd{stream.socket().native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 10'000), 1);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  std::vector<tcp::socket> upstreams_;
  connection_pool pool_;
};

TEST_F(ConnectionPool, TakeReturnsMostRecentlyReturnedForItsKey) {
  auto older = connect();
  auto newer = connect();
  auto other = connect();
  pool_.put("a", older);
  pool_.put("b", other);
  pool_.put("a", newer);

  EXPECT_EQ(pool_.take("a"), newer);
  EXPECT_EQ(pool_.take("a"), older);
  EXPECT_EQ(pool_.take("a"), nullptr);
  EXPECT_EQ(pool_.take("c"), nullptr);
  EXPECT_EQ(pool_.take("b"), other);
  EXPECT_TRUE(older->is_open());
  EXPECT_TRUE(other->is_open());
}

TEST_F(ConnectionPool, KeepsTwoPerKeyAndClosesTheThird) {
  auto first = connect();
  auto second = connect();
  auto third = connect();
  auto elsewhere = connect();
  pool_.put("a", first);
  pool_.put("a", second);
  pool_.put("a", third);
  pool_.put("b", elsewhere);

  EXPECT_FALSE(third->is_open());
  EXPECT_TRUE(first->is_open());
  EXPECT_TRUE(second->is_open());
  EXPECT_EQ(pool_.idle_count(), 3u);
  EXPECT_EQ(pool_.take("a"), second);
  EXPECT_EQ(pool_.take("a"), first);
  EXPECT_EQ(pool_.take("b"), elsewhere);
}

TEST_F(ConnectionPool, KeepsHundredInAllClosingTheLongestIdle) {
  std::vector<std::shared_ptr<upstream_stream>> streams;
  for (std::size_t i = 0; i < connection_pool::max_idle + 1; ++i) {
    streams.push_back(connect());
    pool_.put("key " + std::to_string(i % 60), streams.back());
  }

  EXPECT_EQ(pool_.idle_count(), connection_pool::max_idle);
  EXPECT_FALSE(streams[0]->is_open());
  for (std::size_t i = 1; i < streams.size(); ++i)
    EXPECT_TRUE(streams[i]->is_open()) << i;
  // "key 0" held streams 0 and 60; only the newer is left.
  EXPECT_EQ(pool_.take("key 0"), streams[60]);
  EXPECT_EQ(pool_.take("key 0"), nullptr);
  EXPECT_EQ(pool_.take("key 1"), streams[61]);
  EXPECT_EQ(pool_.take("key 1"), streams[1]);
}

TEST_F(ConnectionPool, DoesNotHandOutConnectionTheUpstreamSpokeOn) {
  const struct {
    const char* name;
    bool close;  // else the upstream sends a stray byte
  } cases[] = {{"upstream closed", true}, {"upstream sent bytes", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto good = connect();
    pool_.put("a", good);
    auto bad = connect();
    pool_.put("a", bad);
    if (c.close) {
      upstreams_.back().close();
    } else {
      asio::write(upstreams_.back(), asio::buffer("x", 1));
    }
    wait_readable(*bad);

    EXPECT_EQ(pool_.take("a"), good);
    EXPECT_FALSE(bad->is_open());
    EXPECT_EQ(pool_.idle_count(), 0u);
  }
}

TEST_F(ConnectionPool, FreshConnectionsSurviveCloseExpired) {
  auto first = connect();
  auto second = connect();
  pool_.put("a", first);
  pool_.put("b", second);

  pool_.close_expired();

  EXPECT_EQ(pool_.idle_count(), 2u);
  EXPECT_EQ(pool_.take("a"), first);
  EXPECT_EQ(pool_.take("b"), second);
  EXPECT_TRUE(first->is_open());
  EXPECT_TRUE(second->is_open());
}

}  // namespace
}  // namespace rp::proxy
