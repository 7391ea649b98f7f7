/*
 * Runs the protocol-neutral part of answering a request against a sink that records calls instead
 * of sending. Each test passes a handler coroutine to answer(), which runs it on a private event
 * loop, finishes the core and returns the recorded calls. Tests then compare the whole list, so a
 * missing, extra or reordered call fails as surely as a wrong value. The expected strings follow
 * the formats written in recording_sink.
 */
#include "server/answer_core.h"

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "http/errors.h"

namespace rp::server {
namespace {

// Body bytes as a call line shows them: whole when short, else their size and their ends.
std::string shown(std::string_view bytes) {
  // Keeping the last byte as well as the first two makes a lost or shifted tail visible: "a", "b",
  // 2046 more bytes ending in "b" show as "2048 bytes ab..b".
  if (bytes.size() <= 8) return std::string(bytes);
  return std::to_string(bytes.size()) + " bytes " + std::string(bytes.substr(0, 2)) + ".." +
         bytes.back();
}

// Writes down what the core asks of a protocol, one line per call. A slow sink takes body bytes
// only after a turn of the loop, as a full socket would, so bytes that do not stay valid until
// then show up garbled here.
class recording_sink final : public answer_sink {
 public:
  explicit recording_sink(bool slow) : slow_(slow) {}

  void interim(int status, const http::header_map&) override {
    calls.push_back("interim " + std::to_string(status));
  }
  // Puts the facts the core knew at this moment into one line: done=0 means the head left while
  // the handler was still running, declared=-1 that no usable length was given.
  std::error_code head(http::header_map& fields, const answer_facts& facts, bool last) override {
    calls.push_back(
        "head " + std::to_string(facts.status) + " done=" + std::to_string(facts.handler_done) +
        " first=" + shown(facts.first_body) + " declared=" + std::to_string(facts.declared_length) +
        " last=" + std::to_string(last));
    // Copied here, since the test looks at it after the core and its header are gone.
    content_length = std::string(fields.get("Content-Length"));
    return {};
  }
  base::maybe_ready<std::error_code> data(std::string_view bytes, bool last) override {
    // Both results fit the return type: a ready sink records at once and returns a plain error
    // code, a slow one returns a coroutine that records later.
    if (!slow_) {
      record_data(bytes, last);
      return std::error_code{};
    }
    return take_later(bytes, last);
  }
  // Body bytes reach this sink through data() alone, so file() reports an error instead of
  // sending.
  bool sends_files() const override { return false; }
  base::maybe_ready<http::io_result> file(int, std::int64_t, std::int64_t, bool) override {
    return http::io_result{0, std::make_error_code(std::errc::invalid_argument)};
  }
  base::maybe_ready<std::error_code> flush() override {
    calls.emplace_back("flush");
    return std::error_code{};
  }
  base::maybe_ready<std::error_code> end(const http::header_map&,
                                         std::int64_t body_bytes) override {
    calls.push_back("end " + std::to_string(body_bytes));
    return std::error_code{};
  }
  asio::awaitable<void> abandon() override {
    // The co_return below makes this body a coroutine; it has no wait of its own.
    calls.emplace_back("abandon");
    co_return;
  }
  base::maybe_ready<void> handler_returned() override { return {}; }
  void restarted_as_failure() override { calls.emplace_back("restarted"); }
  void on_closed(std::function<void()>) override {}
  asio::awaitable<std::unique_ptr<http::raw_connection>> take_over(std::error_code& ec) override {
    ec = http::error::take_over_not_supported;
    co_return nullptr;
  }

  std::vector<std::string> calls;
  std::string content_length;

 private:
  void record_data(std::string_view bytes, bool last) {
    calls.push_back("data " + shown(bytes) + " last=" + std::to_string(last));
  }
  asio::awaitable<std::error_code> take_later(std::string_view bytes, bool last) {
    // The coroutine frame keeps the view, not a copy of the bytes, so recording after this wait
    // reads whatever the core's memory holds by then.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    record_data(bytes, last);
    co_return std::error_code{};
  }

  bool slow_;
};

using handler = std::function<asio::awaitable<void>(answer_core&)>;

// What is left of an answer once its loop, sink and core are gone.
struct outcome {
  std::vector<std::string> calls;
  std::error_code finished;
  std::string content_length;
};

// Runs the handler and then finish(), in the order the core expects, and returns when the loop has
// no work left.
outcome answer(const handler& run, std::string_view method = "GET", bool slow = false) {
  asio::io_context io;
  recording_sink sink(slow);
  outcome out;
  // Capturing by reference is sound here because io.run() below drives the coroutine to its end
  // before the locals go out of scope.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        answer_core core(sink, method);
        co_await run(core);
        out.finished = co_await core.finish();
      },
      [](std::exception_ptr escaped) {
        // Rethrowing sends the exception out of io.run() and into the test, where it would
        // otherwise be lost.
        if (escaped) std::rethrow_exception(escaped);
      });
  io.run();
  out.calls = sink.calls;
  out.content_length = sink.content_length;
  return out;
}

// Makes a handler that writes the parts in turn and expects each write to succeed.
handler writes(std::vector<std::string> parts) {
  // The parts are copied into the closure, not into the coroutine frame, so the closure has to
  // live until the coroutine ends; answer() holds it by reference for that long.
  return [parts](answer_core& core) -> asio::awaitable<void> {
    for (const std::string& part : parts)
      EXPECT_FALSE((co_await core.write(part).as_awaitable()).ec);
  };
}

TEST(AnswerCore, HoldsTheFirst2048BytesUntilTheHandlerReturnsOrTheyOverflow) {
  // 1 + 2045 + 1 = 2047 bytes: after the one-byte "a" they fill the hold to exactly 2048, and "cd"
  // no longer fits.
  const std::string big = "b" + std::string(2045, 'z') + "b";
  struct {
    const char* name;
    std::vector<std::string> parts;
    std::vector<std::string> calls;
  } cases[] = {
      {"short body goes out whole after the handler",
       {"he", "llo"},
       {"head 200 done=1 first=hello declared=-1 last=0", "data hello last=1", "end 5"}},
      {"no body at all", {}, {"head 200 done=1 first= declared=-1 last=1", "end 0"}},
      {"a full hold goes out before the handler is done",
       {"a", big, "cd"},
       {"head 200 done=0 first=2048 bytes ab..b declared=-1 last=0", "data 2048 bytes ab..b last=0",
        "data cd last=1", "end 2050"}},
      {"bytes too many for an empty hold go out as they are",
       {std::string(3000, 'x') + "y"},
       {"head 200 done=0 first=3001 bytes xx..y declared=-1 last=0", "data 3001 bytes xx..y last=0",
        "end 3001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call list must not depend on the sink's speed. The slow round fails if the core reuses
    // its hold before the sink has taken the bytes.
    for (bool slow : {false, true}) {
      SCOPED_TRACE(slow ? "slow sink" : "ready sink");
      outcome got = answer(writes(c.parts), "GET", slow);
      EXPECT_EQ(got.calls, c.calls);
      EXPECT_FALSE(got.finished);
    }
  }
}

TEST(AnswerCore, KeepsBodiesWhereTheyDoNotBelong) {
  {
    SCOPED_TRACE("HEAD announces the held length and sends no bytes");
    outcome got = answer(writes({"abc"}), "HEAD");
    // No data call follows the head, hence last=1 there, yet end() still reports the 3 bytes
    // written.
    EXPECT_EQ(got.calls,
              (std::vector<std::string>{"head 200 done=1 first=abc declared=-1 last=1", "end 3"}));
  }
  {
    SCOPED_TRACE("a status without a body refuses bytes");
    outcome got = answer([](answer_core& core) -> asio::awaitable<void> {
      core.write_header(204);
      auto written = co_await core.write("x").as_awaitable();
      // The refusal comes back from the write itself, and the refused byte is not counted: end()
      // gets 0.
      EXPECT_EQ(written.ec, http::error::body_not_allowed);
    });
    EXPECT_EQ(got.calls,
              (std::vector<std::string>{"head 204 done=1 first= declared=-1 last=1", "end 0"}));
  }
  {
    // The refused bytes still count as written, as the sink's end is told.
    SCOPED_TRACE("bytes past the declared length are refused");
    outcome got = answer([](answer_core& core) -> asio::awaitable<void> {
      core.header().set("Content-Length", "3");
      auto first = co_await core.write("ab").as_awaitable();
      // The first write leaves room for one byte, so these two are refused together and not cut to
      // fit: the sink sees "ab" alone.
      auto second = co_await core.write("cd").as_awaitable();
      EXPECT_EQ(first.bytes, 2u);
      EXPECT_EQ(second.ec, http::error::content_length_exceeded);
    });
    EXPECT_EQ(got.calls, (std::vector<std::string>{"head 200 done=1 first=ab declared=3 last=0",
                                                   "data ab last=1", "end 4"}));
  }
}

TEST(AnswerCore, InvalidContentLengthIsLoggedAndDropped) {
  // The complaint goes to standard error, so capturing must begin before the handler runs.
  testing::internal::CaptureStderr();
  outcome got = answer([](answer_core& core) -> asio::awaitable<void> {
    core.header().set("Content-Length", "12x");
    co_await core.write("hi").as_awaitable();
  });
  const std::string logged = testing::internal::GetCapturedStderr();
  // The leading blank leaves room for whatever the log line puts in front of the message.
  EXPECT_NE(logged.find(" http: invalid Content-Length of \"12x\"\n"), std::string::npos) << logged;
  EXPECT_EQ(got.content_length, "");
  // With the bad field dropped, the answer goes on as if no length had been declared.
  EXPECT_EQ(got.calls.front(), "head 200 done=1 first=hi declared=-1 last=0");
}

TEST(AnswerCore, AbandonedAnswerIsA500UntilItsHeadHasGoneOut) {
  {
    SCOPED_TRACE("nothing sent yet");
    outcome got = answer([](answer_core& core) -> asio::awaitable<void> {
      core.header().set("X-Gone", "1");
      co_await core.write("partial").as_awaitable();
      core.abandon();
    });
    // The held "partial" is thrown away and the answer starts over as an empty 500, so finish()
    // has no error to report.
    EXPECT_EQ(got.calls, (std::vector<std::string>{
                             "restarted", "head 500 done=1 first= declared=-1 last=1", "end 0"}));
    EXPECT_FALSE(got.finished);
  }
  {
    SCOPED_TRACE("head already flushed");
    outcome got = answer([](answer_core& core) -> asio::awaitable<void> {
      co_await core.write("partial").as_awaitable();
      // The flush forces the head and the held bytes out while the handler still runs, which fixes
      // the status at 200.
      EXPECT_FALSE(co_await core.flush());
      core.abandon();
    });
    // With the head gone no 500 can follow: the sink is told to abandon, end() is not called, and
    // finish() returns the error.
    EXPECT_EQ(got.calls,
              (std::vector<std::string>{"head 200 done=0 first=partial declared=-1 last=0",
                                        "data partial last=0", "flush", "abandon"}));
    EXPECT_EQ(got.finished, http::error::answer_abandoned);
  }
}

}  // namespace
}  // namespace rp::server
