// clang-format off
// clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address -fno-sanitize=undefined -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DASIO_HAS_STD_ALIGNED_ALLOC=1 -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1 -I. -I/usr/lib/gcc/x86_64-linux-gnu/12/include fuzz/http1_connection_fuzz.cpp server/http1_connection.cpp base/idle_poller.cpp base/spare_buffer.cpp base/unsent_parts.cpp server/answer_core.cpp server/answer_fields.cpp server/http1_framing.cpp server/request_dispatch.cpp server/task_escape.cpp server/tls_stream.cpp http/chunked.cpp http/date.cpp http/errors.cpp http/file_copy.cpp http/header_map.cpp http/request_parser.cpp http/sniff.cpp http/status.cpp http/url.cpp base/failure.cpp base/log.cpp base/text.cpp base/stack_trace.cpp -L/usr/lib/gcc/x86_64-linux-gnu/12 -lbacktrace -lssl -lcrypto -o http1_connection_fuzz
// clang-format on
//
// Drives a whole HTTP/1 connection over a socket pair: pipelined requests (no body, a body by
// length, a chunked body) cut at fuzzed points with pauses between the pieces, handlers that
// read all, part or none of a body, watch for the client closing, give up an answer or take
// the connection over, and a client that ends with a close or a half-close. Every body byte a
// handler reads must be the one the client sent for that request, and the connection must end
// once the client has gone.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "server/http1_connection.h"

namespace {

constexpr int action_count = 6;

char body_byte(int request, std::size_t at) {
  return static_cast<char>('a' + (request * 7 + at) % 26);
}

struct planned_request {
  int action = 0;
  std::size_t body_length = 0;
  bool chunked = false;
};

std::string wire_form(int index, const planned_request& r, FuzzedDataProvider& in) {
  std::string target = "/r" + std::to_string(index) + "/" + std::to_string(r.action);
  if (r.body_length == 0 && !r.chunked) return "GET " + target + " HTTP/1.1\r\nHost: f\r\n\r\n";
  std::string body;
  for (std::size_t i = 0; i < r.body_length; ++i)
    body += body_byte(index, i);
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: f\r\n";
  if (!r.chunked)
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string wire = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size();) {
    std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, body.size() - at);
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    wire += size + body.substr(at, n) + "\r\n";
    at += n;
  }
  return wire + "0\r\n\r\n";
}

// Lets the loop run a few rounds, as a forward does while it waits for its upstream.
asio::awaitable<void> some_other_work(int rounds) {
  for (int i = 0; i < rounds; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Reads up to `limit` body bytes and checks each against what the client sent.
asio::awaitable<void> read_and_check(rp::http::request& req, int index, std::size_t limit) {
  std::array<char, 700> chunk;
  std::size_t at = 0;
  while (at < limit) {
    const std::size_t want = std::min(chunk.size(), limit - at);
    rp::http::io_result got = co_await req.body->read(std::span(chunk.data(), want)).as_awaitable();
    for (std::size_t i = 0; i < got.bytes; ++i) {
      if (chunk[i] != body_byte(index, at + i)) __builtin_trap();
    }
    at += got.bytes;
    if (got.ec) break;
  }
}

struct handler_state {
  int planned = 0;
  int next_index = 0;
};

asio::awaitable<void> handle(rp::http::request& req, rp::http::answer_writer& w,
                             handler_state& state) {
  int index = -1;
  int action = 0;
  // Raw bytes after the plan may look like planned requests; only the plan's own are checked.
  if (std::sscanf(req.url.path.c_str(), "/r%d/%d", &index, &action) != 2 ||
      index != state.next_index || index >= state.planned) {
    co_await w.write("unplanned").as_awaitable();
    co_return;
  }
  ++state.next_index;
  switch (action % action_count) {
    case 0:
      co_await read_and_check(req, index, SIZE_MAX);
      co_await w.write("all").as_awaitable();
      break;
    case 1:
      co_await read_and_check(req, index, 100);
      co_await w.write("part").as_awaitable();
      break;
    case 2:
      w.write_header(201);
      co_await w.write("none").as_awaitable();
      break;
    case 3:
      co_await read_and_check(req, index, SIZE_MAX);
      {
        // Watches for the client leaving while the handler works, as a forward does.
        bool gone = false;
        w.on_closed([&gone] { gone = true; });
        co_await some_other_work(1 + index % 4);
        w.on_closed(nullptr);
        co_await w.write(gone ? "gone" : "watched").as_awaitable();
      }
      break;
    case 4:
      co_await w.write("cut").as_awaitable();
      co_await w.flush();
      w.abandon();
      break;
    default: {
      std::error_code ec;
      auto raw = co_await w.take_over(ec);
      if (!raw) break;
      std::array<char, 64> scratch;
      co_await raw->read_some(scratch);
      co_await raw->write(std::span<const char>("taken", 5));
      co_await raw->flush();
      raw->close();
    }
  }
}

// Reads and drops whatever the server has sent so far, so that it never waits for room.
void drain(int fd) {
  std::array<char, 65536> scratch;
  while (::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int client = fds[0];

  std::string wire;
  const int requests = in.ConsumeIntegralInRange<int>(1, 6);
  for (int i = 0; i < requests; ++i) {
    planned_request r;
    r.action = in.ConsumeIntegralInRange<int>(0, action_count - 1);
    r.chunked = in.ConsumeBool();
    r.body_length = in.ConsumeIntegralInRange<std::size_t>(0, 3000);
    wire += wire_form(i, r, in);
  }
  // Whatever is left may follow the planned requests as raw bytes, after a last piece of the
  // plan, or nothing.
  wire += in.ConsumeRandomLengthString(512);

  asio::io_context io(1);
  asio::ip::tcp::socket server_side(io);
  const int server_fd = fds[1];
  server_side.assign(asio::ip::tcp::v4(), server_fd);
  handler_state state;
  state.planned = requests;
  // Every copy of the handler lives in the connection, so the count tells when it is gone.
  auto alive = std::make_shared<int>(0);
  bool finished = false;
  asio::co_spawn(
      io,
      rp::server::serve_http1(std::move(server_side), "192.0.2.1:1234",
                              [&state, alive](rp::http::request& req, rp::http::answer_writer& w) {
                                return handle(req, w, state);
                              }),
      [&finished](std::exception_ptr) { finished = true; });

  for (std::size_t at = 0; at < wire.size();) {
    std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, wire.size() - at);
    ssize_t sent = ::send(client, wire.data() + at, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent <= 0) break;
    at += static_cast<std::size_t>(sent);
    for (int rounds = in.ConsumeIntegralInRange<int>(0, 8); rounds > 0; --rounds) {
      io.poll();
      drain(client);
    }
  }
  if (in.ConsumeBool()) ::shutdown(client, SHUT_WR);
  for (int rounds = in.ConsumeIntegralInRange<int>(0, 8); rounds > 0; --rounds) {
    io.poll();
    drain(client);
  }
  ::close(client);
  // The loop's idle poller keeps a wait pending for as long as the loop runs, so the loop runs
  // until nothing is ready any more; by then the connection has seen the client go, closed its
  // socket and gone.
  for (int quiet = 0; quiet < 3;)
    quiet = io.poll() > 0 ? 0 : quiet + 1;
  if (!finished || ::fcntl(server_fd, F_GETFD) != -1 || alive.use_count() != 1) __builtin_trap();
  return 0;
}
