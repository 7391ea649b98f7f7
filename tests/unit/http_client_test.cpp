/*
 * Tests the process-wide HTTP client against scripted upstreams on loopback sockets. Both sides
 * share one io_context, which runs only inside fetch, so upstream coroutines make progress only
 * while a fetch is under way and the state they share with the test needs no lock. A test gives
 * fake_upstream one script per connection, builds a request with request_to, runs it through
 * fetch, then compares the fetched result with the heads and connections that the upstream noted.
 * As the client's idle connections outlive a fetch, the order of fetches within a test decides
 * which connection and which scripted reply each request meets.
 */
#include "proxy/http_client.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "proxy/request_writer.h"
#include "tests/unit/gzip_member.h"
#include "tests/unit/header_lines.h"

namespace rp::proxy {
namespace {

using asio::ip::tcp;
using test_support::lines;
// Makes each awaited operation return its error code as a value instead of throwing, so a closed
// socket ends a coroutine through an ordinary check.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::io_context& shared_io() {
  // Never destroyed: the process-wide client keeps idle connections, with their sockets, from
  // one test to the next.
  static auto* io = new asio::io_context;
  return *io;
}

// What the upstream does with one request head: sends `answer`, then hangs up if told to.
struct reply {
  std::string answer;
  bool hang_up = false;
};

// An upstream on 127.0.0.1 that follows its n-th script on its n-th accepted connection, one
// reply per request head; past the end of the script it notes heads and answers nothing.
// Request bodies are not read: the tests send none.
class fake_upstream {
 public:
  struct request_seen {
    // Zero-based, in order of acceptance; the same number picks the script.
    std::size_t connection;
    std::string head;
  };

  // The acceptor is already listening once the state is built, so address() is valid at once and a
  // client can connect. The accept loop itself is only queued here and starts with the next fetch.
  explicit fake_upstream(std::vector<std::vector<reply>> scripts)
      : state_(std::make_shared<state>(std::move(scripts))) {
    asio::co_spawn(shared_io(), accept_all(state_), asio::detached);
  }
  // Closing the acceptor and sockets makes pending accepts and reads complete with an error, which
  // ends their coroutines. Those completions wait in the shared context until a later fetch runs
  // it, by which time only the coroutines' own pointers keep the state alive.
  ~fake_upstream() {
    std::error_code ignored;
    state_->acceptor.close(ignored);
    for (auto& socket : state_->sockets)
      socket->close(ignored);
  }

  std::string address() const {
    return "127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
  }
  // Sockets are never removed from the list, so this counts every connection accepted so far,
  // closed ones included.
  std::size_t accepted() const { return state_->sockets.size(); }
  const std::vector<request_seen>& requests() const { return state_->seen; }
  // Runs after each request head has been read, before the reply.
  void on_request(std::function<void()> hook) { state_->on_request = std::move(hook); }

 private:
  struct state {
    explicit state(std::vector<std::vector<reply>> s) : scripts(std::move(s)) {}
    // Port 0 lets the system pick a free port, which address() then reads back from the acceptor.
    tcp::acceptor acceptor{shared_io(), {asio::ip::address_v4::loopback(), 0}};
    std::vector<std::vector<reply>> scripts;
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::vector<request_seen> seen;
    std::function<void()> on_request;
  };

  // The coroutines share the state rather than the fake, so they may outlive it.
  static asio::awaitable<void> accept_all(std::shared_ptr<state> s) {
    for (;;) {
      auto [ec, socket] = co_await s->acceptor.async_accept(use_tuple);
      if (ec) co_return;
      // The socket must be in the list before serve is spawned, because its index there is the
      // connection number. Holding it by shared_ptr keeps it in place for a running serve when the
      // vector grows.
      s->sockets.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      asio::co_spawn(shared_io(), serve(s, s->sockets.size() - 1), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<state> s, std::size_t number) {
    std::shared_ptr<tcp::socket> socket = s->sockets[number];
    // A connection beyond the last script gets an empty one: its requests are noted but never
    // answered.
    const std::vector<reply> script =
        number < s->scripts.size() ? s->scripts[number] : std::vector<reply>{};
    std::string in;
    // Once the script is used up the loop keeps reading, so the connection stays open and further
    // heads are still recorded until the client closes.
    for (std::size_t i = 0; co_await read_head(*s, *socket, in, number); ++i) {
      if (i >= script.size()) continue;
      co_await asio::async_write(*socket, asio::buffer(script[i].answer), use_tuple);
      if (script[i].hang_up) {
        std::error_code ignored;
        socket->close(ignored);
        co_return;
      }
    }
  }

  // Reads up to the end of the next request head and notes it; false once the client closed.
  static asio::awaitable<bool> read_head(state& s, tcp::socket& socket, std::string& in,
                                         std::size_t number) {
    std::size_t end;
    // The buffer belongs to the caller and is searched before any read, since an earlier read may
    // have brought in bytes of the next head. Only the head and its four-byte terminator are
    // removed below; the rest stays for the next call.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      std::array<char, 1024> chunk;
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
      if (ec) co_return false;
      in.append(chunk.data(), n);
    }
    s.seen.push_back({number, in.substr(0, end + 4)});
    in.erase(0, end + 4);
    if (s.on_request) s.on_request();
    co_return true;
  }

  std::shared_ptr<state> state_;
};

// An empty failure means the exchange succeeded. If the body breaks off midway, failure is set
// while status, headers and the bytes read so far remain filled in.
struct fetched {
  std::string failure;
  int status = 0;
  http::header_map headers;
  std::string body;
  http::header_map trailers;
};

// One exchange, its body read to the end in small pieces, then closed. Should the exchange
// hang, a watchdog ends the scope so that the test fails instead of hanging.
asio::awaitable<fetched> exchange_and_read(upstream_request& request, cancel_scope& scope) {
  asio::steady_timer watchdog(co_await asio::this_coro::executor, std::chrono::seconds(10));
  // When the coroutine finishes first, destroying the timer completes this wait with an error. The
  // handler may then run after the scope is gone, so it touches the scope only on a real expiry.
  watchdog.async_wait([&scope](std::error_code ec) {
    if (!ec) scope.cancel();
  });
  fetched out;
  auto result = co_await default_client().exchange(request, scope);
  if (auto* failure = std::get_if<std::string>(&result)) {
    out.failure = *failure;
    co_return out;
  }
  upstream_answer& answer = std::get<upstream_answer>(result);
  out.status = answer.head.status;
  out.headers = answer.head.headers;
  // Five bytes force a body to arrive over several reads: "hello world", at 11 bytes, needs at
  // least three.
  std::array<char, 5> piece;
  for (;;) {
    http::io_result got = co_await answer.body->read(piece).as_awaitable();
    // Appended before the error check, so bytes delivered together with the end of the body are
    // not lost.
    out.body.append(piece.data(), got.bytes);
    if (got.ec == asio::error::eof) break;
    if (got.ec) {
      out.failure = "body: " + got.ec.message();
      break;
    }
  }
  co_await answer.body->close().as_awaitable();
  // Trailers follow the last chunk on the wire, so they are collected only after the body has been
  // read.
  out.trailers = answer.body->trailers();
  co_return out;
}

// Runs the exchange on the shared context, which also runs the fake upstreams.
fetched fetch(upstream_request& request, cancel_scope& scope) {
  asio::io_context& io = shared_io();
  fetched out;
  asio::co_spawn(io, exchange_and_read(request, scope),
                 [&](std::exception_ptr error, fetched result) {
                   if (error) std::rethrow_exception(error);
                   out = std::move(result);
                   // Without this, run() would not return, as the accept loop and idle connections
                   // always have operations pending. Whatever is still queued carries on in the
                   // next fetch.
                   io.stop();
                 });
  // A context that was stopped by the previous fetch returns from run() immediately unless it is
  // restarted.
  io.restart();
  io.run();
  return out;
}

fetched fetch(upstream_request& request) {
  cancel_scope scope;
  return fetch(request, scope);
}

// The decoded path and raw_path differ on purpose: the head must carry "/a%2Fb?x=1", which shows
// that the escaped slash is sent as given.
upstream_request request_to(const std::string& address, std::string method = "GET",
                            const lines& headers = {}) {
  upstream_request request;
  request.method = std::move(method);
  request.url.path = "/a/b";
  request.url.raw_path = "/a%2Fb";
  request.url.raw_query = "x=1";
  request.address = address;
  request.host = "front.test";
  for (const auto& [name, value] : headers)
    request.headers.add(name, value);
  return request;
}

using test_support::gzip;

const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(HttpClient, SendsRequestHead) {
  const std::string agent = "User-Agent: " + std::string(default_user_agent) + "\r\n";
  const struct {
    const char* name;
    std::string method;
    std::string host;
    lines headers;
    // Everything expected after the Host line, including the blank line that ends the head.
    std::string after_host;
  } cases[] = {
      {"GET asks for gzip after the other lines, sorted",
       "GET",
       "front.test",
       {{"X-Zeta", "z"}, {"Accept-Language", "en"}},
       agent + "Accept-Language: en\r\nX-Zeta: z\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"no Host: the upstream address", "GET", "", {}, agent + "Accept-Encoding: gzip\r\n\r\n"},
      {"own Accept-Encoding: nothing added",
       "GET",
       "front.test",
       {{"Accept-Encoding", "br"}},
       agent + "Accept-Encoding: br\r\n\r\n"},
      {"HEAD: no gzip asked, own User-Agent",
       "HEAD",
       "front.test",
       {{"User-Agent", "probe/2"}},
       "User-Agent: probe/2\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An answer to HEAD carries no body, so the two body bytes of the usual answer would be left
    // over on the connection.
    const std::string answer_bytes = c.method == "HEAD" ? "HTTP/1.1 200 OK\r\n\r\n" : ok;
    fake_upstream upstream({{{answer_bytes}}});
    upstream_request request = request_to(upstream.address(), c.method, c.headers);
    request.host = c.host;
    fetched answer = fetch(request);

    EXPECT_EQ(answer.failure, "");
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(upstream.requests().size(), 1u);
    const std::string host = c.host.empty() ? upstream.address() : c.host;
    // Compares the whole head, so the order of lines and any extra header matter too.
    EXPECT_EQ(upstream.requests()[0].head,
              c.method + " /a%2Fb?x=1 HTTP/1.1\r\nHost: " + host + "\r\n" + c.after_host);
  }
}

TEST(HttpClient, ReadsChunkedBodyThenTrailers) {
  fake_upstream upstream(
      {{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
         "Trailer: X-Checksum\r\n\r\n"
         "5\r\nhello\r\n6\r\n world\r\n0\r\n"
         "X-Checksum: abc\r\nX-Unannounced: 1\r\n\r\n"}}});
  upstream_request request = request_to(upstream.address());
  fetched answer = fetch(request);

  EXPECT_EQ(answer.failure, "");
  EXPECT_EQ(answer.body, "hello world");
  EXPECT_EQ(answer.trailers.get("X-Checksum"), "abc");
  // A trailer that the Trailer header did not announce is reported as well.
  EXPECT_EQ(answer.trailers.get("X-Unannounced"), "1");
}

TEST(HttpClient, DecodesGzipOnlyWhenItAskedForIt) {
  const std::string text = "a body that the upstream compressed, a body, a body";
  const std::string packed = gzip(text);
  const std::string counted = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                              std::to_string(packed.size()) + "\r\n\r\n" + packed;
  // Frames data as one HTTP chunk, with its size in hexadecimal: 10 bytes start with "a".
  auto chunk = [](std::string_view data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
  };
  // The compressed data is split after 10 bytes, so decoding has to continue across a chunk
  // boundary. The upper-case coding name must be recognised too.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunk(packed.substr(0, 10)) + chunk(packed.substr(10)) + "0\r\n\r\n";
  const struct {
    const char* name;
    std::string answer;
    lines headers;
    std::string expected_body;
    bool encoding_kept;
  } cases[] = {
      {"asked: decoded, length dropped", counted, {}, text, false},
      {"asked, chunked answer: decoded", chunked, {}, text, false},
      {"client's own Accept-Encoding: passed as sent",
       counted,
       {{"Accept-Encoding", "gzip"}},
       packed,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_upstream upstream({{{c.answer}}});
    upstream_request request = request_to(upstream.address(), "GET", c.headers);
    fetched answer = fetch(request);

    EXPECT_EQ(answer.failure, "");
    EXPECT_EQ(answer.body, c.expected_body);
    EXPECT_EQ(answer.headers.has("Content-Encoding"), c.encoding_kept);
    // The length counted the compressed bytes, so it must go when the body is decoded and stay
    // when the body is passed on as sent.
    EXPECT_EQ(answer.headers.has("Content-Length"), c.encoding_kept);
  }
}

TEST(HttpClient, DropsUpToFiveInterimAnswers) {
  const std::string early_hints = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
  const struct {
    const char* name;
    int interim;
    // With six interim answers the exchange fails even though a complete 200 follows them.
    std::string failure;
  } cases[] = {
      {"one", 1, ""},
      {"five", 5, ""},
      {"sixth fails", 6, "too many 1xx informational responses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer_bytes;
    for (int i = 0; i < c.interim; ++i)
      answer_bytes += early_hints;
    fake_upstream upstream({{{answer_bytes + ok}}});
    upstream_request request = request_to(upstream.address());
    fetched answer = fetch(request);

    EXPECT_EQ(answer.failure, c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(answer.status, 200);
      // Headers of a dropped interim answer must not leak into the final one.
      EXPECT_FALSE(answer.headers.has("Link"));
      EXPECT_EQ(answer.body, "ok");
    }
  }
}

TEST(HttpClient, ReusesConnectionUnlessTheAnswerClosesIt) {
  const struct {
    const char* name;
    std::string first_answer;
    // Index of the connection that should carry the second request: 0 means reuse, 1 means a new
    // one, so the number accepted is this plus one.
    std::size_t second_connection;
  } cases[] = {
      {"kept alive", ok, 0},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       1},
      {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first connection would answer a second request too, should the client reuse it.
    fake_upstream upstream({{{c.first_answer}, {ok}}, {{ok}}});
    upstream_request first = request_to(upstream.address());
    upstream_request second = request_to(upstream.address());
    EXPECT_EQ(fetch(first).body, "ok");
    EXPECT_EQ(fetch(second).body, "ok");

    EXPECT_EQ(upstream.accepted(), c.second_connection + 1);
    ASSERT_EQ(upstream.requests().size(), 2u);
    EXPECT_EQ(upstream.requests()[1].connection, c.second_connection);
  }
}

// The request still has a host, which shows that the host does not stand in for a missing address.
TEST(HttpClient, FailsWithoutUpstreamAddress) {
  upstream_request request = request_to("");
  EXPECT_EQ(fetch(request).failure, "http: no Host in request URL");
}

TEST(HttpClient, ReportsRefusedConnect) {
  std::string address;
  {
    // Opened only to obtain a free port; it closes at the end of the block, leaving nothing
    // listening there.
    tcp::acceptor closed_soon(shared_io(), {asio::ip::address_v4::loopback(), 0});
    address = "127.0.0.1:" + std::to_string(closed_soon.local_endpoint().port());
  }
  upstream_request request = request_to(address);
  fetched answer = fetch(request);

  EXPECT_TRUE(answer.failure.starts_with("dial tcp " + address + ": ")) << answer.failure;
  EXPECT_NE(answer.failure.find("connection refused"), std::string::npos) << answer.failure;
}

TEST(HttpClient, CancelWhileWaitingForHeadFailsAndDropsConnection) {
  // The first connection reads the request and never answers.
  fake_upstream upstream({{}, {{ok}}});
  cancel_scope scope;
  // Runs inside the upstream's coroutine once the head has arrived, so the cancel comes while the
  // client is waiting for an answer.
  upstream.on_request([&scope] { scope.cancel(); });
  upstream_request request = request_to(upstream.address());
  EXPECT_EQ(fetch(request, scope).failure, "context canceled");

  // The hook would otherwise fire again on the second request and cancel the first scope once
  // more.
  upstream.on_request(nullptr);
  upstream_request again = request_to(upstream.address());
  EXPECT_EQ(fetch(again).body, "ok");
  // The second request needed its own connection; on the cancelled one, whose script is empty, it
  // would have gone unanswered.
  EXPECT_EQ(upstream.accepted(), 2u);
}

TEST(HttpClient, RepeatsSafeRequestWhenReusedConnectionDrops) {
  // Reads a request head, then closes without sending a byte.
  const reply drop{"", true};
  const reply ok_then_drop{ok, true};
  const struct {
    const char* name;
    std::vector<reply> first_connection;
    bool reused;  // a first GET leaves the connection idle in the pool
    std::string method;
    lines headers;
    bool repeated;
  } cases[] = {
      {"GET, upstream hangs up after its answer", {ok_then_drop}, true, "GET", {}, true},
      {"GET, upstream drops the next request", {{ok}, drop}, true, "GET", {}, true},
      {"POST is not repeated", {{ok}, drop}, true, "POST", {}, false},
      {"POST with Idempotency-Key", {{ok}, drop}, true, "POST", {{"Idempotency-Key", "k1"}}, true},
      {"DELETE with X-Idempotency-Key",
       {{ok}, drop},
       true,
       "DELETE",
       {{"X-Idempotency-Key", ""}},
       true},
      {"GET on a new connection is not repeated", {drop}, false, "GET", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second connection always answers, so a repeated request succeeds there.
    fake_upstream upstream({c.first_connection, {{ok}}});
    // The warm-up uses up the first scripted reply, so the request under test meets the second
    // one, or a connection already closed. Without it, the drop hits the first request on a fresh
    // connection.
    if (c.reused) {
      upstream_request warm_up = request_to(upstream.address());
      ASSERT_EQ(fetch(warm_up).body, "ok");
    }
    upstream_request request = request_to(upstream.address(), c.method, c.headers);
    fetched answer = fetch(request);

    if (c.repeated) {
      EXPECT_EQ(answer.failure, "");
      EXPECT_EQ(answer.body, "ok");
      EXPECT_EQ(upstream.accepted(), 2u);
    } else {
      EXPECT_NE(answer.failure, "");
      // Still one connection: the failure was reported without a second attempt.
      EXPECT_EQ(upstream.accepted(), 1u);
    }
  }
}

}  // namespace
}  // namespace rp::proxy
