/*
 * Exercises the pool of idle upstream connections over real loopback sockets: one shard alone, two
 * shards on two loops under shared limits, moves between loops, and waiting for a returned
 * connection while a dial runs. A stream goes into a shard under a key, the far end of its socket
 * stays with the test to speak or close, and the test looks at what take, release and the idle
 * counts give back. The tests start no threads: handlers run only while a test runs or polls a
 * loop, so the place of those calls decides what a shard can have noticed. A loop that ran out of
 * work must be restarted before it runs again, which the helpers do. The size rules and the
 * parsing of the per-host setting are checked last, without sockets.
 */
#include "proxy/connection_pool.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "proxy/open_or_wait.h"
#include "proxy/pool_limits.h"
#include "proxy/pool_shard.h"
#include "proxy/pool_sizes.h"

namespace rp::proxy {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Real TCP connections on 127.0.0.1: our end goes to the pool as the upstream connection, the
// other end stays here to play the upstream.
class upstream_ends {
 public:
  // Port 0 lets the kernel choose a free port; connect reads it back through local_endpoint, so
  // test processes running side by side do not collide.
  explicit upstream_ends(asio::io_context& io)
      : acceptor_(io, {asio::ip::address_v4::loopback(), 0}) {}

  // One thread can play both ends because the kernel completes the handshake into the listen
  // queue: the blocking connect returns before accept is called. Our end belongs to `loop`, while
  // the peer belongs to the acceptor's loop.
  std::shared_ptr<upstream_stream> connect(asio::io_context& loop) {
    tcp::socket ours(loop);
    ours.connect(acceptor_.local_endpoint());
    peers_.push_back(acceptor_.accept());
    return std::make_shared<upstream_stream>(std::move(ours));
  }
  // The far end of the latest connect. The reference holds only until the next connect, which may
  // grow the vector and move its sockets.
  tcp::socket& last_peer() { return peers_.back(); }

 private:
  tcp::acceptor acceptor_;
  // Keeps the far ends open; a peer destroyed early would reach the pool as an end of stream.
  std::vector<tcp::socket> peers_;
};

// Blocks until the upstream's bytes or end of stream have reached our end; reads nothing.
void wait_readable(upstream_stream& stream) {
  // POLLIN is reported for data and for end of stream alike. After ten seconds without either,
  // poll returns 0 and the check fails.
  pollfd fd{stream.socket().native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&fd, 1, 10'000), 1);
}

// The shard is declared last, so it is destroyed before the key table, the limits and the loop it
// was built on.
class PoolShard : public ::testing::Test {
 protected:
  std::shared_ptr<upstream_stream> connect() { return ends_.connect(io_); }
  // Lets the loop start the watches of the connections returned so far and run them.
  void run_past_watch_delay() {
    // The extra 20ms leaves time for the watches to act after they start. The restart is needed
    // because run_for stops the loop when it runs out of work.
    io_.run_for(pool_shard::watch_delay + 20ms);
    io_.restart();
  }

  asio::io_context io_;
  upstream_ends ends_{io_};
  pool_limits limits_;
  pool_key_table keys_;
  pool_shard shard_{io_.get_executor(), limits_, keys_};
};

// Within one key the order is last in, first out, and a return under "b" in between does not
// disturb it. A key with nothing left and a key never used both give null. The shared count
// follows: three returns and three successful takes end at 0.
TEST_F(PoolShard, TakeReturnsMostRecentlyReturnedForItsKey) {
  auto older = connect();
  auto newer = connect();
  auto other = connect();
  // The last argument says whether the connection may leave for another loop; with false, release
  // does not give it out.
  shard_.put("a", older, true);
  shard_.put("b", other, true);
  shard_.put("a", newer, true);

  EXPECT_EQ(shard_.take("a", false), newer);
  EXPECT_EQ(shard_.take("a", false), older);
  EXPECT_EQ(shard_.take("a", false), nullptr);
  EXPECT_EQ(shard_.take("c", false), nullptr);
  EXPECT_EQ(shard_.take("b", false), other);
  EXPECT_TRUE(older->is_open());
  EXPECT_TRUE(other->is_open());
  EXPECT_EQ(limits_.idle(), 0u);
}

// A full key refuses the connection being returned and keeps the two it has. The limit is per key,
// so "b" still has room: two under "a" and one under "b" make the 3 idle.
TEST_F(PoolShard, KeepsTwoPerKeyAndClosesTheThird) {
  auto first = connect();
  auto second = connect();
  auto third = connect();
  auto elsewhere = connect();
  shard_.put("a", first, true);
  shard_.put("a", second, true);
  shard_.put("a", third, true);
  shard_.put("b", elsewhere, true);

  EXPECT_FALSE(third->is_open());
  EXPECT_TRUE(first->is_open());
  EXPECT_TRUE(second->is_open());
  EXPECT_EQ(shard_.idle_count(), 3u);
  EXPECT_EQ(shard_.take("a", false), second);
  EXPECT_EQ(shard_.take("a", false), first);
  EXPECT_EQ(shard_.take("b", false), elsewhere);
}

// Spreads 101 connections over 60 keys so that no key goes past two: keys 0 to 40 get two, keys 41
// to 59 get one. Stream 100 comes back under "key 40", which holds only stream 40, so it meets the
// total limit and not the key's, and stream 0, idle longest, makes room for it.
TEST_F(PoolShard, KeepsHundredInAllClosingTheLongestIdle) {
  const std::size_t max_idle = pool_sizes{}.max_idle;
  // The stream numbers checked below are worked out for a limit of 100.
  ASSERT_EQ(max_idle, 100u);
  std::vector<std::shared_ptr<upstream_stream>> streams;
  for (std::size_t i = 0; i < max_idle + 1; ++i) {
    streams.push_back(connect());
    shard_.put("key " + std::to_string(i % 60), streams.back(), true);
  }

  EXPECT_EQ(shard_.idle_count(), max_idle);
  EXPECT_EQ(limits_.idle(), max_idle);
  EXPECT_FALSE(streams[0]->is_open());
  for (std::size_t i = 1; i < streams.size(); ++i)
    EXPECT_TRUE(streams[i]->is_open()) << i;
  // "key 0" held streams 0 and 60; only the newer is left.
  EXPECT_EQ(shard_.take("key 0", false), streams[60]);
  EXPECT_EQ(shard_.take("key 0", false), nullptr);
  // "key 1" still has both of its connections: only one was closed to make room.
  EXPECT_EQ(shard_.take("key 1", false), streams[61]);
  EXPECT_EQ(shard_.take("key 1", false), streams[1]);
}

// Crosses two ways for the upstream to spoil an idle connection with two moments for noticing it:
// in the watch while the loop runs, or in the take itself when the loop has not run.
TEST_F(PoolShard, ConnectionTheUpstreamSpokeOnIsNeverHandedOut) {
  const struct {
    const char* name;
    bool close;     // else the upstream sends a stray byte
    bool loop_ran;  // else only the check at the take can see it
  } cases[] = {
      {"closed, seen by the idle wait", true, true},
      {"sent bytes, seen by the idle wait", false, true},
      {"closed, seen by the check of an unrepeatable forward", true, false},
      {"sent bytes, seen by the check of an unrepeatable forward", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto good = connect();
    shard_.put("a", good, true);
    // Connected and returned last, so it is both the one last_peer reaches and the first candidate
    // for the take. Getting `good` back therefore shows that this one was passed over.
    auto bad = connect();
    shard_.put("a", bad, true);
    if (c.close) {
      ends_.last_peer().close();
    } else {
      asio::write(ends_.last_peer(), asio::buffer("x", 1));
    }
    // The byte or end of stream must have arrived before the take looks, or the check could find a
    // quiet socket and hand it out.
    wait_readable(*bad);
    if (c.loop_ran) {
      run_past_watch_delay();
      EXPECT_FALSE(bad->is_open());
      EXPECT_EQ(shard_.idle_count(), 1u);
    }

    // The second argument asks take to look at the socket itself. It is false where the watch has
    // already closed the bad connection, and true where the loop never ran and nothing else can
    // notice.
    EXPECT_EQ(shard_.take("a", !c.loop_ran), good);
    EXPECT_FALSE(bad->is_open());
    EXPECT_EQ(shard_.idle_count(), 0u);
    EXPECT_EQ(limits_.idle(), 0u);
  }
}

TEST_F(PoolShard, QuietConnectionStaysWhileTheLoopRuns) {
  auto stream = connect();
  shard_.put("a", stream, true);
  io_.run_for(50ms);

  EXPECT_EQ(shard_.take("a", true), stream);
  // The idle wait was cancelled with the take: the connection reads as before.
  asio::write(ends_.last_peer(), asio::buffer("y", 1));
  // The byte must reach this read; a watch still waiting on the socket after the take could get at
  // it first.
  char got = 0;
  asio::read(stream->socket(), asio::buffer(&got, 1));
  EXPECT_EQ(got, 'y');
}

// Its watch would have started once it had been idle for the delay; taken before, it never
// starts.
TEST_F(PoolShard, ConnectionTakenBeforeItsWatchStartsReadsAsBefore) {
  auto stream = connect();
  shard_.put("a", stream, true);
  EXPECT_EQ(shard_.take("a", false), stream);
  // The connection is already taken; this gives a watch that was wrongly left scheduled its chance
  // to start and disturb the read below.
  run_past_watch_delay();

  asio::write(ends_.last_peer(), asio::buffer("z", 1));
  char got = 0;
  asio::read(stream->socket(), asio::buffer(&got, 1));
  EXPECT_EQ(got, 'z');
  EXPECT_TRUE(stream->is_open());
}

// close_expired is told the time, so the test needs no 90 second wait. `start` is read before the
// returns, so start + 89s is less than 89s after either of them and closes nothing. The second
// call reads the clock after the returns and adds the full 90s, so both connections have reached
// the limit.
TEST_F(PoolShard, ClosesConnectionsIdleForTheIdleTime) {
  auto first = connect();
  auto second = connect();
  const auto start = pool_shard::clock::now();
  shard_.put("a", first, true);
  shard_.put("b", second, true);

  shard_.close_expired(start + pool_sizes::idle_time - 1s);
  EXPECT_EQ(shard_.idle_count(), 2u);
  EXPECT_TRUE(first->is_open());

  shard_.close_expired(pool_shard::clock::now() + pool_sizes::idle_time);
  EXPECT_EQ(shard_.idle_count(), 0u);
  EXPECT_EQ(limits_.idle(), 0u);
  EXPECT_FALSE(first->is_open());
  EXPECT_FALSE(second->is_open());
}

TEST_F(PoolShard, ReturnedConnectionGoesToTheOldestWaiterOutsideTheLimits) {
  // Both places for "a" are taken, so only a hand-off can keep the returned connections.
  shard_.put("a", connect(), true);
  shard_.put("a", connect(), true);
  connection_waiter oldest(io_.get_executor());
  connection_waiter newer(io_.get_executor());
  connection_waiter gone(io_.get_executor());
  shard_.enqueue("a", oldest);
  shard_.enqueue("a", gone);
  shard_.enqueue("a", newer);
  // Leaves the queue from the middle, which must keep the order of the other two: the first return
  // goes to `oldest`, the second to `newer`.
  shard_.dequeue(gone);

  auto first = connect();
  auto second = connect();
  auto third = connect();
  shard_.put("a", first, true);
  shard_.put("a", second, true);
  // No waiter is left for the third, so it falls under the limits again, finds "a" full and is
  // closed. The 2 idle at the end are the two from the start.
  shard_.put("a", third, true);

  EXPECT_EQ(oldest.take_handed(), first);
  EXPECT_EQ(newer.take_handed(), second);
  EXPECT_EQ(gone.take_handed(), nullptr);
  EXPECT_FALSE(oldest.queued() || newer.queued() || gone.queued());
  EXPECT_TRUE(first->is_open() && second->is_open());
  EXPECT_FALSE(third->is_open());
  EXPECT_EQ(shard_.idle_count(), 2u);
}

// --- limits over several loops ---------------------------------------------------------------

TEST(PoolLimits, AdmitsWithinBothLimits) {
  // The key's limit is judged before the total: with both full the answer is key_full. This
  // matters to the shard, which closes the returned connection when the key is full but may close
  // an older one when only the total is.
  const struct {
    const char* name;
    std::size_t key_idle;
    std::size_t total_idle;
    pool_limits::admission expected;
  } cases[] = {
      {"room in both", 1, 99, pool_limits::admission::admitted},
      {"key full", 2, 10, pool_limits::admission::key_full},
      {"key and total full", 2, 100, pool_limits::admission::key_full},
      {"total full", 0, 100, pool_limits::admission::total_full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool_limits limits;
    for (std::size_t i = 0; i < c.total_idle; ++i) {
      // A fresh counter for each admission fills the total without ever meeting the per-key limit.
      std::atomic<std::size_t> other_key{0};
      ASSERT_EQ(limits.admit(other_key), pool_limits::admission::admitted);
    }
    std::atomic<std::size_t> key{c.key_idle};

    EXPECT_EQ(limits.admit(key), c.expected);
    const bool admitted = c.expected == pool_limits::admission::admitted;
    // A refusal must leave both counters as they were. In the "total full" case the key stays at 0
    // and the total at 100; a count raised and not taken back would use up a place for good.
    EXPECT_EQ(key.load(), c.key_idle + (admitted ? 1 : 0));
    EXPECT_EQ(limits.idle(), c.total_idle + (admitted ? 1 : 0));
  }
}

// Two loops, each with its own shard over the same limits.
class TwoLoops : public ::testing::Test {
 protected:
  std::shared_ptr<upstream_stream> connect(asio::io_context& loop) { return ends_.connect(loop); }

  asio::io_context io_a_;
  asio::io_context io_b_;
  // The acceptor and the peers sit on loop a even for b's connections. That does no harm because
  // the tests use them through blocking calls, which need no running loop.
  upstream_ends ends_{io_a_};
  pool_limits limits_;
  pool_key_table keys_;
  pool_shard a_{io_a_.get_executor(), limits_, keys_};
  pool_shard b_{io_b_.get_executor(), limits_, keys_};
};

// Each shard holds just one "k", yet together they fill the key's two places, so b must close the
// third. Each shard also learns from the shared key table that the other has one.
TEST_F(TwoLoops, PerKeyLimitCountsEveryLoop) {
  auto on_a = connect(io_a_);
  auto on_b = connect(io_b_);
  auto third = connect(io_b_);
  a_.put("k", on_a, true);
  b_.put("k", on_b, true);
  b_.put("k", third, true);

  EXPECT_FALSE(third->is_open());
  EXPECT_EQ(a_.idle_count() + b_.idle_count(), 2u);
  EXPECT_TRUE(a_.others_hold("k"));
  EXPECT_TRUE(b_.others_hold("k"));
}

TEST_F(TwoLoops, TotalLimitMakesRoomOnTheReturningLoopOnly) {
  // With room for two in all, a1 and a2 under different keys fill the total while "z" still has
  // room of its own, so what follows is decided by the total alone.
  limits_.resize({.max_idle = 2, .max_idle_per_key = 2});
  auto a1 = connect(io_a_);
  auto a2 = connect(io_a_);
  a_.put("x", a1, true);
  a_.put("y", a2, true);

  // Loop b holds nothing to make room with: its returned connection is closed.
  auto b1 = connect(io_b_);
  b_.put("z", b1, true);
  EXPECT_FALSE(b1->is_open());
  EXPECT_TRUE(a1->is_open() && a2->is_open());

  // Loop a closes the connection idle longest on it.
  auto a3 = connect(io_a_);
  a_.put("z", a3, true);
  EXPECT_FALSE(a1->is_open());
  EXPECT_TRUE(a2->is_open() && a3->is_open());
  EXPECT_EQ(limits_.idle(), 2u);
}

// Starts a wait on `loop` for the upstream's next bytes, as an exchange does for its answer.
void read_on(asio::io_context& loop, upstream_stream& stream, std::string& into) {
  // The coroutine refers to the caller's stream and string, so both must live until the read has
  // ended.
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { co_await stream.read_into(into, true); },
      asio::detached);
}

void run_briefly(asio::io_context& loop) {
  loop.run_for(20ms);
  loop.restart();
}

// The connection waited in loop a's idle poller before it moved. Once it is loop b's, its
// bytes wake the wait there, and loop a's poller, which another connection keeps reading, is
// not told of them: it would reach for an entry that went with the released object.
TEST_F(TwoLoops, ReleasedConnectionWorksOnTheAdoptingLoop) {
  auto other = connect(io_a_);
  auto stream = connect(io_a_);
  tcp::socket& peer = ends_.last_peer();
  std::string got_on_a, other_got;
  read_on(io_a_, *stream, got_on_a);
  read_on(io_a_, *other, other_got);
  run_briefly(io_a_);
  asio::write(peer, asio::buffer("hi", 2));
  run_briefly(io_a_);
  ASSERT_EQ(got_on_a, "hi");
  a_.put("k", stream, true);
  // Drops the test's own reference so that the old object can go away with the release, which is
  // the situation under test.
  stream.reset();
  ASSERT_TRUE(b_.others_hold("k"));

  std::optional<released_connection> released = a_.release("k", false);
  ASSERT_TRUE(released);
  EXPECT_EQ(a_.idle_count(), 0u);
  EXPECT_EQ(limits_.idle(), 0u);
  // Between release and the next put the connection counts nowhere: not on a, not in the limits,
  // not under its key.
  EXPECT_FALSE(b_.others_hold("k"));
  std::shared_ptr<upstream_stream> adopted = b_.adopt(std::move(*released));
  ASSERT_TRUE(adopted);

  std::string got_on_b;
  read_on(io_b_, *adopted, got_on_b);
  run_briefly(io_b_);
  asio::write(peer, asio::buffer("ping", 4));
  // Loop a runs first, with the bytes already sent, so a poller there that still knew the socket
  // would be woken before b gets its turn.
  run_briefly(io_a_);
  run_briefly(io_b_);
  EXPECT_EQ(got_on_b, "ping");
  EXPECT_EQ(other_got, "");

  asio::write(adopted->socket(), asio::buffer("pong", 4));
  char got[4];
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(std::string(got, 4), "pong");
  // The connection is now b's: returned there, it is idle there.
  b_.put("k", adopted, true);
  EXPECT_EQ(b_.idle_count(), 1u);
  // Ends the read still waiting on loop a, and the run after it lets that coroutine finish while
  // `other_got` still exists.
  other->close();
  run_briefly(io_a_);
}

TEST_F(TwoLoops, ConnectionsWithTlsStateStayOnTheirLoop) {
  a_.put("via https proxy", connect(io_a_), false);
  // Release finds the connection but must not give it out; it stays idle and counted on a.
  EXPECT_FALSE(a_.release("via https proxy", false));
  EXPECT_EQ(a_.idle_count(), 1u);
}

// --- the pool: a shard per loop, moves between loops ----------------------------------------

// Runs the coroutine while polling both loops from this thread, which is enough for a move.
template <typename T>
T run_on(asio::io_context& loop, asio::io_context& other, asio::awaitable<T> work) {
  std::optional<T> result;
  asio::co_spawn(loop, std::move(work), [&](std::exception_ptr e, T value) {
    // Rethrown in the completion handler, the exception comes out of poll below and so reaches the
    // test.
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  // A move hops between the loops, so they are polled in turn; poll returns at once and neither
  // loop holds up the other. Each may run out of work in any round, hence the restarts. The bound
  // turns a move that never ends into a failure.
  for (int round = 0; !result && round < 10'000; ++round) {
    loop.poll();
    other.poll();
    loop.restart();
    other.restart();
  }
  EXPECT_TRUE(result);
  return std::move(*result);
}

class ConnectionPool : public ::testing::Test {
 protected:
  asio::io_context io_a_;
  asio::io_context io_b_;
  upstream_ends ends_{io_a_};
  connection_pool pool_;
};

TEST_F(ConnectionPool, OneShardPerLoop) {
  pool_shard& a = pool_.shard_of(io_a_.get_executor());
  pool_shard& b = pool_.shard_of(io_b_.get_executor());
  EXPECT_NE(&a, &b);
  EXPECT_EQ(&pool_.shard_of(io_a_.get_executor()), &a);
  EXPECT_EQ(&pool_.shard_of(io_b_.get_executor()), &b);
  // Shards belong to a pool as well as to a loop: a second pool gets its own for the same
  // executor.
  connection_pool later;
  EXPECT_NE(&later.shard_of(io_a_.get_executor()), &a);
}

TEST_F(ConnectionPool, MovesAnIdleConnectionFromAnotherLoop) {
  pool_shard& a = pool_.shard_of(io_a_.get_executor());
  pool_shard& b = pool_.shard_of(io_b_.get_executor());
  auto on_a = ends_.connect(io_a_);
  a.put("k", on_a, true);

  // The work runs on b, the loop that wants the connection, while a must be polled to give it up.
  // The caller gets a new stream object and the old one no longer holds an open socket. The idle
  // count is 0 because the moved connection is in use, not returned to b.
  auto moved = run_on(io_b_, io_a_, pool_.take_elsewhere(b, "k", true));
  ASSERT_TRUE(moved);
  EXPECT_NE(moved, on_a);
  EXPECT_FALSE(on_a->is_open());
  EXPECT_EQ(pool_.idle_count(), 0u);
  EXPECT_EQ(run_on(io_b_, io_a_, pool_.take_elsewhere(b, "k", true)), nullptr);
}

// --- waiting for a connection ----------------------------------------------------------------

// A dial that the test finishes: with a connection, a failure, or never.
struct scripted_dial {
  explicit scripted_dial(asio::io_context& io) : done(io, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;
  opened_connection result = std::string("dial tcp: never finished");
  bool cancelled = false;
};

asio::awaitable<opened_connection> run_scripted(std::shared_ptr<scripted_dial> dial,
                                                cancel_scope& scope) {
  // The hook keeps a bare pointer, which is good because the coroutine owns the dial until the
  // hook is forgotten. Forgetting it before the return keeps a scope that lives longer from
  // calling into a dial that is gone.
  std::size_t hook = scope.on_cancel([d = dial.get()] {
    d->cancelled = true;
    d->done.cancel();
  });
  // The wait ends by cancellation, and as_tuple delivers that error as a value where it would
  // otherwise be thrown. Cancelling reaches only a wait already under way, so the dial must have
  // got this far first.
  co_await dial->done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  scope.forget(hook);
  if (dial->cancelled) co_return std::string("dial tcp: cancelled");
  co_return dial->result;
}

class OpenOrWait : public PoolShard {
 protected:
  struct waiting {
    std::optional<std::variant<obtained_connection, std::string>> outcome;
  };

  // Returns once the loop has nothing more to do, with the waiter queued and the dial parked on
  // its timer. Later returns and cancels depend on that. The coroutine refers to `scope`, which
  // must outlive it.
  std::shared_ptr<waiting> start(std::shared_ptr<scripted_dial> dial, cancel_scope& scope) {
    auto w = std::make_shared<waiting>();
    connection_opener open = [dial](cancel_scope& s) { return run_scripted(dial, s); };
    asio::co_spawn(io_, open_or_wait(shard_, "k", true, std::move(open), scope),
                   [w](std::exception_ptr e, std::variant<obtained_connection, std::string> r) {
                     if (e) std::rethrow_exception(e);
                     w->outcome = std::move(r);
                   });
    settle();
    return w;
  }
  std::shared_ptr<scripted_dial> dial() { return std::make_shared<scripted_dial>(io_); }
  void settle() {
    io_.poll();
    io_.restart();
  }
};

// Both rows use the same two connections, so each round must take the idle one back out. With the
// return first, the waiter gets `returned` and the late dial's connection goes idle; with the dial
// first, nobody waits any more and `returned` goes idle.
TEST_F(OpenOrWait, WhicheverComesFirstServesTheForward) {
  auto returned = connect();
  auto dialed = connect();
  const struct {
    const char* name;
    bool returned_first;
  } cases[] = {{"a returned connection", true}, {"its own dial", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cancel_scope scope;
    auto d = dial();
    d->result = dialed;
    auto w = start(d, scope);
    ASSERT_FALSE(w->outcome);

    // The hand-off happens inside put, before the loop runs again. When settle then runs, both
    // results are ready and the returned connection still wins.
    if (c.returned_first) shard_.put("k", returned, true);
    d->done.cancel();
    settle();
    if (!c.returned_first) shard_.put("k", returned, true);

    ASSERT_TRUE(w->outcome);
    auto& got = std::get<obtained_connection>(*w->outcome);
    EXPECT_EQ(got.stream, c.returned_first ? returned : dialed);
    EXPECT_EQ(got.reused, c.returned_first);
    // The other one is idle in the pool.
    EXPECT_EQ(shard_.take("k", false), c.returned_first ? dialed : returned);
    EXPECT_EQ(shard_.idle_count(), 0u);
  }
}

TEST_F(OpenOrWait, FailedDialOrEndedScopeEndsTheWait) {
  const struct {
    const char* name;
    bool cancel;  // else the dial fails
    const char* failure;
  } cases[] = {
      {"dial fails", false, "dial tcp 127.0.0.1:1: connection refused"},
      {"scope ends", true, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cancel_scope scope;
    auto d = dial();
    // In the second row this text cannot come from the dial, which answers "dial tcp: cancelled"
    // once its hook has run. Seeing "context canceled" shows that the ended scope decides the
    // outcome.
    d->result = std::string(c.failure);
    auto w = start(d, scope);
    if (c.cancel) {
      scope.cancel();
    } else {
      d->done.cancel();
    }
    settle();

    ASSERT_TRUE(w->outcome);
    EXPECT_EQ(std::get<std::string>(*w->outcome), c.failure);
    EXPECT_EQ(d->cancelled, c.cancel);
    // No longer waiting: a returned connection stays idle.
    auto returned = connect();
    shard_.put("k", returned, true);
    EXPECT_EQ(shard_.take("k", false), returned);
  }
}

// The dials are never finished, so only the returned connection can serve anyone, and one return
// must wake exactly one waiter.
TEST_F(OpenOrWait, OldestWaiterIsServedFirst) {
  cancel_scope first_scope;
  cancel_scope second_scope;
  auto first = start(dial(), first_scope);
  auto second = start(dial(), second_scope);
  auto returned = connect();
  shard_.put("k", returned, true);
  settle();

  ASSERT_TRUE(first->outcome);
  EXPECT_EQ(std::get<obtained_connection>(*first->outcome).stream, returned);
  EXPECT_FALSE(second->outcome);
  // Ends the second wait before the scope it refers to goes out of reach.
  second_scope.cancel();
  settle();
  EXPECT_TRUE(second->outcome);
}

// --- sizes from the environment --------------------------------------------------------------

TEST(PoolSizes, DefaultsAndRaisedPerHost) {
  const pool_sizes defaults;
  EXPECT_EQ(defaults.max_idle, 100u);
  EXPECT_EQ(defaults.max_idle_per_key, 2u);
  EXPECT_EQ(pool_sizes::idle_time, 90s);
  // The total is twice the per-host number but never under 100: 50 gives 100, 51 gives 102, and 1
  // stays at 100.
  const struct {
    std::size_t per_host;
    std::size_t total;
  } cases[] = {{1, 100}, {2, 100}, {50, 100}, {51, 102}, {64, 128}, {10000, 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.per_host);
    pool_sizes raised = pool_sizes::with_idle_per_host(c.per_host);
    EXPECT_EQ(raised.max_idle_per_key, c.per_host);
    EXPECT_EQ(raised.max_idle, c.total);
  }
}

// The whole text must be digits: no sign, space, point or exponent, though leading zeros are fine.
// The last value is 2^64 + 1, which would wrap to a valid 1 in 64 bits if overflow went unnoticed.
TEST(PoolSizes, ParsesWholeNumbersFromOneToTenThousand) {
  const struct {
    const char* value;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"1", 1},
      {"64", 64},
      {"0064", 64},
      {"10000", 10000},
      {"0", std::nullopt},
      {"10001", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"6.0", std::nullopt},
      {"abc", std::nullopt},
      {"18446744073709551617", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_idle_per_host(c.value), c.expected);
  }
  EXPECT_EQ(idle_per_host_error("abc"),
            "RP_UPSTREAM_IDLE_PER_HOST must be a whole number from 1 to 10000, not \"abc\"");
}

}  // namespace
}  // namespace rp::proxy
