/*
 * Runs a router in memory against a recording writer and checks what was sent and what was
 * printed. Each test builds a router in the fixture and passes it a request. The links of the
 * chain append to a shared trace, so the order of entries shows which links ran and when. The
 * trace carries the status recorded in the context, while the writer carries the status that was
 * sent, and several tests need the two to differ. Output to stdout and stderr is caught at
 * descriptor level. The router mode is process-wide, so the fixture sets it before each test and
 * puts it back afterwards.
 */
#include "router/router.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/failure.h"
#include "router/access_log.h"
#include "router/context.h"
#include "router/mode.h"
#include "router/recovery.h"
#include "tests/unit/header_lines.h"
#include "tests/unit/recording_writer.h"

namespace rp::router {
namespace {

using test_support::recording_writer;

// Sends a standard stream to an unnamed temporary file until `text` is called.
class fd_capture {
 public:
  // Flushing first sends text that is already buffered to the old target, so it cannot end up in
  // the capture. The name is unlinked at once, and the file then lives only as long as its
  // descriptor, so nothing stays in /tmp even if a test dies. The dup keeps the original target
  // for restore.
  explicit fd_capture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char name[] = "/tmp/router_test_XXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  fd_capture(const fd_capture&) = delete;
  fd_capture& operator=(const fd_capture&) = delete;
  ~fd_capture() {
    restore();
    close(file_);
  }

  // Ends the capture before reading: restore flushes stdio while the descriptor still points at
  // the file, so buffered output is included. The rewind is needed because the duplicated
  // descriptor shares its offset with file_, which the writes have left at the end. Later output
  // goes to the real stream.
  std::string text() {
    restore();
    std::string out;
    char buffer[4096];
    lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = read(file_, buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  // Runs once: a negative saved_ marks a finished capture, so the destructor can follow text
  // without harm. The flush must come before dup2, or text still in the stdio buffer would go to
  // the real stream and be lost to the capture.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }

  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

// Moves on by one byte after each match, so overlapping matches count: "aa" is found twice in
// "aaa".
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

// Blocks until the coroutine is finished and its io_context has no work left. An exception that
// escapes the task is rethrown from the completion handler, so it leaves io.run and reaches the
// calling test instead of being dropped.
void run(asio::awaitable<void> task) {
  asio::io_context io;
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// Kept at namespace scope so that handlers can use it without a capture and it outlives the
// routers that call it.
const recovery_layer recovery;

const std::vector<std::string> nine_methods = {"GET",     "POST",   "PUT",     "PATCH", "HEAD",
                                               "OPTIONS", "DELETE", "CONNECT", "TRACE"};

// Stands where the access-log layer stands: notes its start, and after the chain the recorded
// status and errors that the line would report.
asio::awaitable<void> record_layer(std::vector<std::string>& trace, context& ctx) {
  trace.push_back("log");
  co_await ctx.next();
  // This is the status the context holds now, not the one on the wire. After a 200 head and a
  // later set_status(500) the entry reads "log done 500".
  trace.push_back("log done " + std::to_string(ctx.writer.status()));
  for (const std::string& e : ctx.errors)
    trace.push_back("error " + e);
}

// Writes nothing and sets no status, so a request that ends here is answered with 200 and an empty
// body.
asio::awaitable<void> record_final(std::vector<std::string>& trace, context& ctx) {
  trace.push_back("final " + ctx.request.method + " " + ctx.path);
  co_return;
}

// Aborting keeps later links from running but does not cut off those already started: record_layer
// still resumes after its next and notes "log done 403".
asio::awaitable<void> abort_layer(std::vector<std::string>& trace, context& ctx) {
  trace.push_back("abort");
  ctx.writer.set_status(403);
  ctx.abort();
  co_return;
}

// Does its part and returns without calling next: the chain goes on after it.
asio::awaitable<void> note_layer(std::vector<std::string>& trace, context&, std::string note) {
  trace.push_back(std::move(note));
  co_return;
}

// The header is set before the throw so that a test can see whether it survives into the error
// answer. The unreachable co_return makes the function a coroutine; without it the body would run,
// and throw, at the call and not when the result is awaited.
asio::awaitable<void> raise_failure(context& ctx, std::string text, bool broken) {
  ctx.writer.header().set("X-Set", "1");
  throw base::failure(text, broken);
  co_return;
}

// Changes the request behind the access-log layer, which must report what it saw first.
asio::awaitable<void> move_path(context& ctx) {
  ctx.request.url.path = "moved";
  ctx.request.url.raw_query = "moved";
  // The log line must show this status although it shows the old path, which proves that the path
  // is taken before the chain runs and the status after it.
  ctx.writer.set_status(418);
  co_return;
}

// The write sends the head with the status held so far, so both calls come too late to change it.
// The second call repeats the value to show that the warning is printed once: by then the recorded
// status already equals the wanted one.
asio::awaitable<void> write_then_set_status(context& ctx, int status) {
  co_await ctx.writer.write("partial").as_awaitable();
  ctx.writer.set_status(status);
  ctx.writer.set_status(status);
}

// Sets the status before the write, so the head carries status_before. When recovery then wants
// 500, a 200 head makes that a change and a 500 head does not.
asio::awaitable<void> write_then_raise(context& ctx, int status_before) {
  ctx.writer.set_status(status_before);
  co_await ctx.writer.write("partial").as_awaitable();
  throw base::failure("copy failed");
}

// Puts the same text in the target, the path and the raw path; tests change single fields
// afterwards. The host and the remote address are fixed because printed entries and log lines are
// compared against them.
http::request make_request(const std::string& method, const std::string& path) {
  http::request r;
  r.method = method;
  r.target = path;
  r.url.path = path;
  r.url.raw_path = path;
  r.host = "example.com";
  r.remote_addr = "10.0.0.7:5555";
  return r;
}

// Release mode keeps the debug warning out of the tests that compare printed output. The handlers
// capture the fixture and write to its trace, so they must run only while it is alive.
class RouterServe : public ::testing::Test {
 protected:
  void SetUp() override { set_mode(mode::release); }
  void TearDown() override { set_mode(mode::debug); }

  // A router whose chains are the recording layer, `layers` and `final_handler`, on the nine
  // methods.
  void build(const std::vector<handler>& layers, handler final_handler) {
    // A new router for each call keeps layers from piling up when a test builds in a loop. The
    // recording layer is added first, so its two entries enclose those of the layers and the final
    // handler.
    router_ = std::make_unique<router>();
    router_->use([this](context& ctx) { return record_layer(trace_, ctx); });
    for (const handler& layer : layers)
      router_->use(layer);
    for (const std::string& method : nine_methods)
      router_->handle(method, "/*path", final_handler, "final");
  }
  void build_recording() {
    build({}, [this](context& ctx) { return record_final(trace_, ctx); });
  }

  // Clears the trace, so it describes this one request only. The request and the writer are locals
  // that the coroutine can refer to while it runs, because run does not return before the work is
  // done. An exception that gets past the chain comes out here.
  recording_writer serve(http::request request) {
    trace_.clear();
    recording_writer writer;
    run(router_->serve(request, writer));
    return writer;
  }

  handler recovery_handler() {
    return [](context& ctx) { return recovery.serve(ctx); };
  }

  std::unique_ptr<router> router_;
  std::vector<std::string> trace_;
};

// The path goes through untouched: the double slash, "." and ".." must all arrive at the handler
// as sent.
TEST_F(RouterServe, NineMethodsReachTheFinalHandlerWithTheWholePath) {
  build_recording();
  for (const std::string& method : nine_methods) {
    SCOPED_TRACE(method);
    recording_writer writer = serve(make_request(method, "//quillbrook/./v1/../x"));
    EXPECT_EQ(trace_, (std::vector<std::string>{
                          "log", "final " + method + " //quillbrook/./v1/../x", "log done 200"}));
    EXPECT_EQ(writer.status_sent, 200);
    EXPECT_EQ(writer.body, "");
  }
}

TEST_F(RouterServe, UnroutedRequestGetsThePlainNotFoundThroughTheLayers) {
  struct not_found_case {
    std::string name;
    std::string method;
    std::string path;
  };
  const std::vector<not_found_case> cases = {
      {"lower-case get", "get", "/x"},
      {"unknown method", "PROPFIND", "/x"},
      {"CONNECT in authority form", "CONNECT", ""},
      {"asterisk form", "GET", "*"},
  };
  build_recording();
  for (const not_found_case& c : cases) {
    SCOPED_TRACE(c.name);
    http::request request = make_request(c.method, c.path);
    if (c.path.empty()) request.url.host = "example.com:443";
    recording_writer writer = serve(request);
    EXPECT_EQ(writer.status_sent, 404);
    EXPECT_EQ(test_support::values_of(writer.header_sent, "Content-Type"),
              (std::vector<std::string>{"text/plain"}));
    EXPECT_EQ(writer.body, "404 page not found");
    // The layers run for an unrouted request too, and the recording layer sees the 404 once the
    // chain is done.
    EXPECT_EQ(trace_, (std::vector<std::string>{"log", "log done 404"}));
  }
}

TEST_F(RouterServe, EmptyPathRedirectsWithoutRunningTheChain) {
  struct redirect_case {
    std::string name;
    std::string method;
    std::vector<std::string> prefixes;
    std::string raw_query;
    int status;
    std::string location;
    std::string content_type;  // empty: no Content-Type line
    std::string body;
  };
  const std::string html = "text/html; charset=utf-8";
  // The last two rows separate the two encodings. The body escapes HTML characters, so "&" becomes
  // "&amp;", while Location keeps them raw. Location percent-encodes bytes outside ASCII, so the
  // bytes c3 a9 become "%c3%a9", while the body keeps them raw.
  const std::vector<redirect_case> cases = {
      {"GET",
       "GET",
       {},
       "",
       301,
       "http://example.com/",
       html,
       "<a href=\"http://example.com/\">Moved Permanently</a>.\n\n"},
      {"POST", "POST", {}, "", 307, "http://example.com/", "", ""},
      {"HEAD is not GET", "HEAD", {}, "", 307, "http://example.com/", html, ""},
      {"prefix cleaned",
       "GET",
       {"/a//b/../c/"},
       "",
       301,
       "http://example.com/a/c",
       html,
       "<a href=\"http://example.com/a/c\">Moved Permanently</a>.\n\n"},
      {"first prefix only",
       "PUT",
       {"/first", "/second"},
       "",
       307,
       "http://example.com/first",
       "",
       ""},
      {"relative prefix",
       "GET",
       {"x/../y/"},
       "",
       301,
       "http://example.com/y",
       html,
       "<a href=\"http://example.com/y\">Moved Permanently</a>.\n\n"},
      {"empty prefix",
       "GET",
       {""},
       "",
       301,
       "http://example.com/",
       html,
       "<a href=\"http://example.com/\">Moved Permanently</a>.\n\n"},
      {"query kept and escaped in the body",
       "GET",
       {},
       "q=1&r='<2>\"",
       301,
       "http://example.com/?q=1&r='<2>\"",
       html,
       "<a href=\"http://example.com/?q=1&amp;r=&#39;&lt;2&gt;&#34;\">Moved Permanently</a>."
       "\n\n"},
      {"non-ASCII bytes in Location",
       "GET",
       {},
       "q=caf\xc3\xa9",
       301,
       "http://example.com/?q=caf%c3%a9",
       html,
       "<a href=\"http://example.com/?q=caf\xc3\xa9\">Moved Permanently</a>.\n\n"},
  };
  build_recording();
  for (const redirect_case& c : cases) {
    SCOPED_TRACE(c.name);
    http::request request = make_request(c.method, "");
    request.target = "http://example.com";
    request.url.scheme = "http";
    request.url.host = "example.com";
    request.url.raw_query = c.raw_query;
    // Each prefix becomes a header line of its own, which lets a case send two lines and show that
    // the first one counts.
    for (const std::string& prefix : c.prefixes)
      request.headers.add("X-Forwarded-Prefix", prefix);
    recording_writer writer = serve(request);
    EXPECT_EQ(writer.status_sent, c.status);
    EXPECT_EQ(test_support::values_of(writer.header_sent, "Location"),
              (std::vector<std::string>{c.location}));
    // Presence is checked apart from the value, since an empty value alone would not tell a
    // missing line from an empty one.
    EXPECT_EQ(writer.header_sent.has("Content-Type"), !c.content_type.empty());
    EXPECT_EQ(writer.header_sent.get("Content-Type"), c.content_type);
    EXPECT_EQ(writer.body, c.body);
    // Even the recording layer, first in the chain, must not have run.
    EXPECT_TRUE(trace_.empty());
  }
}

TEST_F(RouterServe, AbortingLayerStopsTheChain) {
  build({[this](context& ctx) { return abort_layer(trace_, ctx); }},
        [this](context& ctx) { return record_final(trace_, ctx); });
  recording_writer writer = serve(make_request("GET", "/x"));
  EXPECT_EQ(trace_, (std::vector<std::string>{"log", "abort", "log done 403"}));
  EXPECT_EQ(writer.status_sent, 403);
}

TEST_F(RouterServe, LinksThatDoNotCallNextLetTheChainGoOn) {
  // Neither layer calls next; the next call in record_layer runs the remaining links in turn. That
  // is why "log done" comes after the final handler.
  build({[this](context& ctx) { return note_layer(trace_, ctx, "first"); },
         [this](context& ctx) { return note_layer(trace_, ctx, "second"); }},
        [this](context& ctx) { return record_final(trace_, ctx); });
  serve(make_request("GET", "/x"));
  EXPECT_EQ(trace_,
            (std::vector<std::string>{"log", "first", "second", "final GET /x", "log done 200"}));
}

// In both cases the failure is caught in the recovery layer, so the recording layer in front of it
// resumes normally and notes 500. In the second case the final handler is sound but must not run,
// so the trace has no "final" entry. The header set before the throw stays in the answer.
TEST_F(RouterServe, RecoveryTurnsAFailureIntoA500AndStopsTheChain) {
  struct failing_case {
    std::string name;
    std::vector<handler> layers;
    handler final_handler;
  };
  const std::vector<failing_case> cases = {
      {"final handler fails",
       {recovery_handler()},
       [](context& ctx) { return raise_failure(ctx, "handler failed", false); }},
      {"layer behind recovery fails",
       {recovery_handler(),
        [](context& ctx) { return raise_failure(ctx, "handler failed", false); }},
       [this](context& ctx) { return record_final(trace_, ctx); }},
  };
  for (const failing_case& c : cases) {
    SCOPED_TRACE(c.name);
    build(c.layers, c.final_handler);
    fd_capture err(STDERR_FILENO);
    recording_writer writer = serve(make_request("GET", "/x"));
    const std::string entries = err.text();
    EXPECT_EQ(writer.status_sent, 500);
    EXPECT_EQ(writer.header_sent.get("X-Set"), "1");
    EXPECT_EQ(writer.body, "");
    EXPECT_EQ(trace_, (std::vector<std::string>{"log", "log done 500"}));
    // Each printed entry starts the red colour once, so this count is the number of entries.
    EXPECT_EQ(count_of(entries, "\x1b[31m"), 1u) << entries;
    EXPECT_NE(entries.find(" panic recovered:\nhandler failed\n"), std::string::npos) << entries;
  }
}

asio::awaitable<void> fail_after_body(context& ctx) {
  co_await ctx.writer.write("part of the body").as_awaitable();
  throw base::failure("body cut short");
}

// The head and part of the body are already out, so the sent status stays 200. Recovery can only
// change the recorded status to 500 and abandon the answer, which tells the peer that the body is
// incomplete.
TEST_F(RouterServe, FailureAfterTheHeadAbandonsTheAnswer) {
  build({recovery_handler()}, fail_after_body);
  fd_capture err(STDERR_FILENO);
  recording_writer writer = serve(make_request("GET", "/x"));
  // Called only to put stderr back; the entry itself is checked in other tests.
  err.text();
  EXPECT_EQ(writer.status_sent, 200);
  EXPECT_EQ(writer.body, "part of the body");
  EXPECT_TRUE(writer.abandoned);
  EXPECT_EQ(trace_, (std::vector<std::string>{"log", "log done 500"}));
}

TEST_F(RouterServe, BrokenConnectionIsRecordedNotAnswered) {
  const std::string text = "write tcp 10.0.0.1:80->10.0.0.7:5555: write: broken pipe";
  // The lambda holds the text by reference, which works because it runs only inside serve, while
  // the text is in scope. The true flag marks the failure as a broken connection: recovery then
  // leaves the status at 200 and adds the text to the context's errors.
  build({recovery_handler()}, [&text](context& ctx) { return raise_failure(ctx, text, true); });
  fd_capture err(STDERR_FILENO);
  recording_writer writer = serve(make_request("GET", "/x"));
  const std::string entries = err.text();
  EXPECT_EQ(writer.status_sent, 200);
  EXPECT_EQ(trace_, (std::vector<std::string>{"log", "log done 200", "error " + text}));
  EXPECT_EQ(count_of(entries, "\x1b[31m"), 1u) << entries;
  EXPECT_NE(entries.find(" " + text + "\nGET /x HTTP/1.1\r\nHost: example.com\r\n\r\n\x1b[0m\n"),
            std::string::npos)
      << entries;
}

TEST_F(RouterServe, AccessLogLayerReportsThePathAsReceived) {
  struct line_case {
    std::string name;
    std::string raw_query;
    bool force_query;
    std::string shown;
  };
  // An empty query after a question mark is logged like no query at all: the "?" is dropped.
  const std::vector<line_case> cases = {
      {"no query", "", false, "\"/a\"\n"},
      {"empty query after a question mark", "", true, "\"/a\"\n"},
      {"query", "x=1", false, "\"/a?x=1\"\n"},
  };
  // Static, so the lambda below can name it without a capture.
  static const access_log_layer access_log(false);
  build({[](context& ctx) { return access_log.serve(ctx); }},
        [](context& ctx) { return move_path(ctx); });
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.name);
    http::request request = make_request("GET", "/a");
    request.remote_addr = "[::1]:80";
    request.url.raw_query = c.raw_query;
    request.url.force_query = c.force_query;
    fd_capture out(STDOUT_FILENO);
    serve(request);
    // Reading the text puts stdout back before the expectations, so gtest prints its failure
    // messages to the console and not into the capture file.
    const std::string line = out.text();
    EXPECT_TRUE(line.starts_with("[RP] ")) << line;
    EXPECT_NE(line.find(" | 418 | "), std::string::npos) << line;
    // The address loses its brackets and port, "[::1]:80" becoming "::1", and is right-aligned in
    // 15 columns: twelve blanks and three characters.
    EXPECT_TRUE(line.ends_with(" | " + std::string(12, ' ') + "::1 | GET      " + c.shown)) << line;
    EXPECT_EQ(count_of(line, "\n"), 1u) << line;
  }
}

TEST_F(RouterServe, StatusAfterTheHeadChangesOnlyTheRecordedStatus) {
  build({}, [](context& ctx) { return write_then_set_status(ctx, 500); });
  fd_capture out(STDOUT_FILENO);
  recording_writer writer = serve(make_request("GET", "/x"));
  // The late status change stays silent in release mode; the next test runs the same handler in
  // debug mode and expects the warning.
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(writer.status_sent, 200);
  EXPECT_EQ(writer.body, "partial");
  EXPECT_EQ(trace_, (std::vector<std::string>{"log", "log done 500"}));
}

TEST_F(RouterServe, DebugModeWarnsWhenTheStatusChangesAfterTheHead) {
  struct warning_case {
    std::string name;
    std::vector<handler> layers;
    handler final_handler;
    std::string warning;  // empty: none expected
    int sent;
    int recorded;
  };
  const std::string warning =
      "[WARNING] Headers were already written. Wanted to override status code 200 with 500\n";
  const std::vector<warning_case> cases = {
      {"handler sets 500 twice after writing",
       {},
       [](context& ctx) { return write_then_set_status(ctx, 500); },
       warning,
       200,
       500},
      {"handler sets the same status",
       {},
       [](context& ctx) { return write_then_set_status(ctx, 200); },
       "",
       200,
       200},
      {"failure after a 200 head",
       {recovery_handler()},
       [](context& ctx) { return write_then_raise(ctx, 200); },
       warning,
       200,
       500},
      {"failure after a 500 head",
       {recovery_handler()},
       [](context& ctx) { return write_then_raise(ctx, 500); },
       "",
       500,
       500},
  };
  for (const warning_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Building happens in release mode and before the captures start, so the printed text comes
    // from serve alone. Debug mode is switched off again before the next round builds its router.
    build(c.layers, c.final_handler);
    set_mode(mode::debug);
    // Keeps recovery's own entry off the console; only stdout is compared.
    fd_capture err(STDERR_FILENO);
    fd_capture out(STDOUT_FILENO);
    recording_writer writer = serve(make_request("GET", "/x"));
    const std::string printed = out.text();
    set_mode(mode::release);
    if (c.warning.empty()) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_TRUE(printed.starts_with("[")) << printed;
      // The text between the brackets is left unchecked; only the frame and the message are fixed.
      EXPECT_TRUE(printed.ends_with("] " + c.warning)) << printed;
      EXPECT_EQ(count_of(printed, "\n"), 1u) << printed;
    }
    EXPECT_EQ(writer.status_sent, c.sent);
    // The handlers in this table add no entries, so index 0 is "log" and index 1 is the closing
    // entry.
    EXPECT_EQ(trace_.at(1), "log done " + std::to_string(c.recorded));
  }
}

}  // namespace
}  // namespace rp::router
