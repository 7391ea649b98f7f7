/*
 * Checks the text that recovery writes to the log. dump_request renders a request with credentials
 * masked, describe_failure turns a caught exception into text, a broken-connection flag and a
 * stack, and recovery_entry joins failure and dump into one entry that depends on the mode.
 * Expected strings are mostly compared whole, so order, spacing and line ends count. Time stamps
 * are replaced by marks before comparing, and the mode is put back to debug after each entry test.
 */
#include "router/recovery.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "base/log.h"
#include "router/mode.h"

namespace rp::router {
namespace {

// Leaves the protocol version alone. Tests that expect HTTP/1.1 from it rely on the version a new
// request starts with.
http::request sample_request() {
  http::request r;
  r.method = "GET";
  r.target = "/a?b=1";
  r.host = "example.com";
  return r;
}

TEST(RequestDump, ListsTheRequestAsReceived) {
  http::request r = sample_request();
  r.method = "POST";
  r.target = "/up%20load?x=1";
  r.transfer_encoding = {"gzip", "chunked"};
  r.close = true;
  r.headers.add("X-Zeta", "z");
  // The ends are trimmed, then CR and LF each become a blank. With the blank before b that makes
  // three, hence "a   b" in the dump.
  r.headers.add("Accept", "  a\r\n b  ");
  r.headers.add("Accept", "second");
  // Host, Transfer-Encoding and Trailer given as header fields do not show. The Host and
  // Transfer-Encoding lines come from r.host and r.transfer_encoding instead. The remaining fields
  // are sorted by name, so X-Zeta, added first, comes last, while the two Accept values keep their
  // order.
  r.headers.add("Host", "other.example");
  r.headers.add("Transfer-Encoding", "chunked");
  r.headers.add("Trailer", "X-Checksum");
  r.headers.add("Content-Length", "\t12 ");
  EXPECT_EQ(dump_request(r),
            "POST /up%20load?x=1 HTTP/1.1\r\n"
            "Host: example.com\r\n"
            "Transfer-Encoding: gzip,chunked\r\n"
            "Connection: close\r\n"
            "Accept: a   b\r\n"
            "Accept: second\r\n"
            "Content-Length: 12\r\n"
            "X-Zeta: z\r\n"
            "\r\n");
}

TEST(RequestDump, MasksCredentials) {
  http::request r = sample_request();
  // The whole value is masked, scheme word included, and each Cookie value keeps a line of its
  // own. X-Authorization stays readable because the complete name has to match, not its ending.
  r.headers.add("Authorization", "Bearer secret");
  r.headers.add("Proxy-Authorization", "Basic c2VjcmV0");
  r.headers.add("Cookie", "a=1");
  r.headers.add("Cookie", "b=2");
  r.headers.add("X-Authorization", "shown");
  EXPECT_EQ(dump_request(r),
            "GET /a?b=1 HTTP/1.1\r\n"
            "Host: example.com\r\n"
            "Authorization: *\r\n"
            "Cookie: *\r\n"
            "Cookie: *\r\n"
            "Proxy-Authorization: *\r\n"
            "X-Authorization: shown\r\n"
            "\r\n");
}

TEST(RequestDump, HostLineAndRequestLineForms) {
  struct dump_case {
    std::string name;
    std::string method;
    std::string target;
    int major;
    int minor;
    std::string host;
    std::string expected;
  };
  const std::vector<dump_case> cases = {
      {"absolute http target", "GET", "http://example.com/x", 1, 1, "example.com",
       "GET http://example.com/x HTTP/1.1\r\n\r\n"},
      {"absolute https target", "GET", "https://example.com", 1, 1, "example.com",
       "GET https://example.com HTTP/1.1\r\n\r\n"},
      {"other scheme keeps Host", "GET", "ftp://example.com/x", 1, 1, "example.com",
       "GET ftp://example.com/x HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {"empty host", "GET", "/", 1, 0, "", "GET / HTTP/1.0\r\n\r\n"},
      {"authority form", "CONNECT", "example.com:443", 1, 1, "example.com:443",
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"},
      {"HTTP/2", "GET", "/", 2, 0, "example.com", "GET / HTTP/2.0\r\nHost: example.com\r\n\r\n"},
  };
  for (const dump_case& c : cases) {
    SCOPED_TRACE(c.name);
    http::request r;
    r.method = c.method;
    r.target = c.target;
    r.proto_major = c.major;
    r.proto_minor = c.minor;
    r.host = c.host;
    EXPECT_EQ(dump_request(r), c.expected);
  }
}

template <typename Raise>
caught_failure catch_and_describe(Raise raise) {
  try {
    raise();
  } catch (...) {
    // Must be called inside the handler, because std::current_exception gives null once the
    // exception is no longer being handled.
    return describe_failure(std::current_exception());
  }
  ADD_FAILURE() << "nothing was raised";
  return {};
}

TEST(RecoveryEntry, DescribesEveryKindOfFailure) {
  struct failure_case {
    std::string name;
    std::function<void()> raise;
    std::string text;
    bool broken;
  };
  const std::error_code epipe(EPIPE, std::system_category());
  const std::error_code reset(ECONNRESET, std::system_category());
  const std::error_code refused(ECONNREFUSED, std::system_category());
  // A std::system_error counts as a broken connection for EPIPE and ECONNRESET but not for
  // ECONNREFUSED, while base::failure brings its own flag. The expected text of system errors is
  // taken from what(), as its wording depends on the platform.
  const std::vector<failure_case> cases = {
      {"failure", [] { throw base::failure("upstream body aborted"); }, "upstream body aborted",
       false},
      {"broken-connection failure",
       [] { throw base::failure("write tcp a->b: write: broken pipe", true); },
       "write tcp a->b: write: broken pipe", true},
      {"system error EPIPE", [&] { throw std::system_error(epipe, "write"); },
       std::system_error(epipe, "write").what(), true},
      {"system error ECONNRESET", [&] { throw std::system_error(reset, "read"); },
       std::system_error(reset, "read").what(), true},
      {"system error ECONNREFUSED", [&] { throw std::system_error(refused, "dial"); },
       std::system_error(refused, "dial").what(), false},
      {"runtime error", [] { throw std::runtime_error("index out of range"); },
       "index out of range", false},
      {"text value", [] { throw std::string("plain text"); }, "plain text", false},
      {"number value", [] { throw 42; }, "42", false},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    caught_failure f = catch_and_describe(c.raise);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.broken_connection, c.broken);
    // A broken connection must come without a stack, and the other kinds must have one.
    EXPECT_EQ(f.stack.empty(), c.broken);
  }
}

// Kept out of line so that it has its own stack frame. The test below looks for the text of the
// throw statement, so the two must change together.
[[gnu::noinline]] void raise_here() {
  throw base::failure("raised in the test");
}

TEST(RecoveryEntry, StackListingNamesTheRaisingSourceLine) {
  caught_failure f = catch_and_describe(raise_here);
  const std::string file_prefix = std::string(__FILE__) + ":";
  std::size_t at = f.stack.find(file_prefix);
  ASSERT_NE(at, std::string::npos) << f.stack;
  std::size_t digits = at + file_prefix.size();
  std::size_t after = digits;
  // Steps over the line number instead of naming it, so edits higher up do not break the test. The
  // cast is needed because isdigit is undefined for negative char values.
  while (after < f.stack.size() && std::isdigit(static_cast<unsigned char>(f.stack[after])))
    ++after;
  EXPECT_GT(after, digits) << f.stack;
  EXPECT_EQ(f.stack.substr(after, 4), " (0x") << f.stack;
  EXPECT_NE(f.stack.find(": throw base::failure(\"raised in the test\");\n"), std::string::npos)
      << f.stack;
}

// Replaces each "YYYY/MM/DD HH:MM:SS" by "<T>" and each "YYYY/MM/DD - HH:MM:SS" by "<A>",
// collecting the replaced stamps in order.
std::string mask_times(std::string text, std::vector<std::string>& stamps) {
  // A '9' in the shape stands for any digit; other characters must match exactly. The length check
  // comes first so that text is not read past its end.
  auto matches = [&text](std::size_t at, std::string_view shape) {
    if (at + shape.size() > text.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      char c = text[at + i];
      if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i])
        return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // After the date and a blank, one shape needs '-' and the other a digit, so no position fits
    // both.
    for (auto [shape, mark] :
         {std::pair{"9999/99/99 - 99:99:99", "<A>"}, std::pair{"9999/99/99 99:99:99", "<T>"}}) {
      std::string_view s(shape);
      if (!matches(i, s)) continue;
      // The stamp is copied before the replacement overwrites it. The search then goes on inside
      // the three-character mark, which matches neither shape.
      stamps.push_back(text.substr(i, s.size()));
      text.replace(i, s.size(), mark);
      break;
    }
  }
  return text;
}

class RecoveryEntryForm : public ::testing::Test {
 protected:
  void TearDown() override { set_mode(mode::debug); }

  // The entry with its two kinds of time stamp masked, after checking that each stamp shows
  // the local time of the call.
  std::string entry_in(mode m, const caught_failure& failure) {
    set_mode(m);
    // The second can change during the call, so a stamp may equal the time read before it or the
    // one read after it.
    const auto before = std::chrono::system_clock::now();
    std::string entry = recovery_entry(failure, dump);
    const auto after = std::chrono::system_clock::now();
    std::vector<std::string> stamps;
    std::string masked = mask_times(entry, stamps);
    for (const std::string& stamp : stamps) {
      const bool access_form = stamp.find(" - ") != std::string::npos;
      auto form = access_form ? base::access_date_time : base::local_date_time;
      EXPECT_TRUE(stamp == form(before) || stamp == form(after)) << stamp;
    }
    return masked;
  }

  const std::string dump = "GET /a HTTP/1.1\r\nHost: example.com\r\n\r\n";
  const caught_failure plain{"boom", false, "x.cpp:7 (0xabc)\n\tf: g();\n"};
  // Has a stack, unlike what describe_failure gives for a broken connection, so the test can show
  // that the entry leaves it out.
  const caught_failure broken{"write: broken pipe", true, "x.cpp:7 (0xabc)\n"};
};

TEST_F(RecoveryEntryForm, DebugModeHasDumpFailureAndStack) {
  EXPECT_EQ(entry_in(mode::debug, plain), "\n\n\x1b[31m<T> [Recovery] <A> panic recovered:\n" +
                                              dump + "\nboom\n" + plain.stack + "\x1b[0m\n");
}

TEST_F(RecoveryEntryForm, ReleaseAndTestModesLeaveOutTheDump) {
  // Only the dump goes, along with the line break after it; the stack stays.
  for (mode m : {mode::release, mode::test}) {
    SCOPED_TRACE(static_cast<int>(m));
    EXPECT_EQ(entry_in(m, plain), "\n\n\x1b[31m<T> [Recovery] <A> panic recovered:\nboom\n" +
                                      plain.stack + "\x1b[0m\n");
  }
}

TEST_F(RecoveryEntryForm, BrokenConnectionHasTextAndDumpInEveryMode) {
  // This form has a single stamp and no "[Recovery]" heading, and keeps the dump in release and
  // test modes too.
  for (mode m : {mode::debug, mode::release, mode::test}) {
    SCOPED_TRACE(static_cast<int>(m));
    EXPECT_EQ(entry_in(m, broken), "\n\n\x1b[31m<T> write: broken pipe\n" + dump + "\x1b[0m\n");
  }
}

}  // namespace
}  // namespace rp::router
