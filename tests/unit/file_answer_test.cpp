/*
 * Runs the static file answer and the file copy beneath it against real descriptors, and compares
 * status, header lines and body with exact expected values. The answer tests go through serve(),
 * which builds a request, drives the coroutine to its end and gathers what a recording_writer
 * received. The copy tests call copy_file_through by way of copy(). Size, time and name are passed
 * in apart from the descriptor, so a test can make them disagree with the file. Most expectations
 * assume the ten-byte "ten.html" described by the constants and line helpers.
 */
#include "static/file_answer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/unique_fd.h"
#include "http/file_copy.h"
#include "tests/unit/recording_writer.h"

namespace rp::static_files {
namespace {

using test_support::recording_writer;
using header_list = std::vector<std::pair<std::string, std::string>>;

// Drives one coroutine to its end on an io_context of its own, so the caller's locals outlive the
// work. An exception from the task is rethrown in the completion handler and leaves through
// io.run(), which makes the test fail instead of losing the error.
void run(asio::awaitable<void> task) {
  asio::io_context io;
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// An unnamed file holding `content`, its position at the start.
base::unique_fd temp_file(std::string_view content) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char name[] = "/tmp/file_answer_test.XXXXXX";
  base::unique_fd fd(mkstemp(name));
  // With its name removed the file lives only as long as the descriptor, so a failing test leaves
  // nothing behind in /tmp.
  unlink(name);
  EXPECT_TRUE(fd);
  EXPECT_EQ(::write(fd.get(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  // The write left the position after the last byte; tests that look at the position later count
  // on starting from 0.
  lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// Sun, 06 Nov 1994 08:49:37 GMT, plus a fraction that the dates drop.
const std::chrono::system_clock::time_point file_time =
    std::chrono::system_clock::from_time_t(784111777) + std::chrono::milliseconds(250);
const std::string file_date = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string last_modified = "Last-Modified: " + file_date;
const std::string html_type = "Content-Type: text/html; charset=utf-8";
constexpr std::string_view ten_bytes = "0123456789";

struct answer {
  int status = 0;
  std::vector<std::string> lines;  // "Name: value", sorted
  std::string body;
};

// Takes a copy, so that expected lines can be listed in whatever order reads best and still
// compare equal to an answer's lines.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Sends one request for the file and returns what the writer recorded. The descriptor is only
// borrowed: the caller keeps it open and can look at its position afterwards. Header lines come
// out in field name order, one line for each value, which is why tests sort their expected lines
// before comparing.
answer serve(int fd, const file_facts& facts, const std::string& method,
             const header_list& headers = {}) {
  recording_writer writer;
  http::request request;
  request.method = method;
  for (const auto& [name, value] : headers)
    request.headers.add(name, value);
  run(serve_file_content(writer, request, fd, facts));
  answer result{writer.status_sent, {}, writer.body};
  for (const http::header_map::field* field : writer.header_sent.sorted())
    for (const std::string& value : field->values)
      result.lines.push_back(field->name + ": " + value);
  return result;
}

// Holds only for ten_bytes served under an .html name with file_time, since the length, type and
// date are fixed here.
std::vector<std::string> whole_file_lines() {
  return {"Accept-Ranges: bytes", "Content-Length: 10", html_type, last_modified};
}

// `range` is written as first and last offset, both included, so "7-9" goes with a length of 3.
// The total after the slash is fixed at 10.
std::vector<std::string> partial_lines(const std::string& range, int length) {
  return {"Accept-Ranges: bytes", "Content-Length: " + std::to_string(length),
          "Content-Range: bytes " + range + "/10", html_type, last_modified};
}

std::vector<std::string> error_lines(std::vector<std::string> extra = {}) {
  extra.insert(extra.end(), {"Content-Type: text/plain; charset=utf-8", last_modified,
                             "X-Content-Type-Options: nosniff"});
  return sorted(std::move(extra));
}

TEST(FileAnswer, PreconditionsAndRangesGiveExactAnswers) {
  const std::string second_before = "Sun, 06 Nov 1994 08:49:36 GMT";
  struct answer_case {
    const char* name;
    std::string method;
    header_list headers;
    int status;
    std::vector<std::string> lines;
    std::string body;
  };
  // The file is 250 ms newer than file_date, so the 304 for that date holds only if fractions of a
  // second are ignored. The answers carry no entity tag, so "v1" matches nothing: If-Match gives
  // 412, If-None-Match lets the file through, and If-Range drops the range. In "bytes=10-,0-1" the
  // first element starts past the last offset, 9; one range is left, and the answer is a plain 206
  // and not multipart. "bytes=0-9,0-9" asks for 20 bytes of a 10-byte file and gets the whole file
  // instead.
  const std::vector<answer_case> cases = {
      {"whole file", "GET", {}, 200, whole_file_lines(), "0123456789"},
      {"HEAD has no body", "HEAD", {}, 200, whole_file_lines(), ""},
      {"any method gets the file", "DELETE", {}, 200, whole_file_lines(), "0123456789"},
      {"modified since: same second",
       "GET",
       {{"If-Modified-Since", file_date}},
       304,
       {last_modified},
       ""},
      {"modified since: ignored for POST",
       "POST",
       {{"If-Modified-Since", file_date}},
       200,
       whole_file_lines(),
       "0123456789"},
      {"modified since: a second before",
       "GET",
       {{"If-Modified-Since", second_before}},
       200,
       whole_file_lines(),
       "0123456789"},
      {"none match star on GET", "GET", {{"If-None-Match", "*"}}, 304, {last_modified}, ""},
      {"none match star on PUT", "PUT", {{"If-None-Match", "*"}}, 412, {last_modified}, ""},
      {"entity tag in none match outranks modified since",
       "GET",
       {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", file_date}},
       200,
       whole_file_lines(),
       "0123456789"},
      {"match with entity tag", "GET", {{"If-Match", "\"v1\""}}, 412, {last_modified}, ""},
      {"match star", "GET", {{"If-Match", "*"}}, 200, whole_file_lines(), "0123456789"},
      {"unmodified since a second before",
       "GET",
       {{"If-Unmodified-Since", second_before}},
       412,
       {last_modified},
       ""},
      {"first byte", "GET", {{"Range", "bytes=0-0"}}, 206, partial_lines("0-0", 1), "0"},
      {"suffix", "GET", {{"Range", "bytes=-3"}}, 206, partial_lines("7-9", 3), "789"},
      {"open end", "GET", {{"Range", "bytes=5-"}}, 206, partial_lines("5-9", 5), "56789"},
      {"element past the end dropped",
       "GET",
       {{"Range", "bytes=10-,0-1"}},
       206,
       partial_lines("0-1", 2),
       "01"},
      {"HEAD with a range", "HEAD", {{"Range", "bytes=2-3"}}, 206, partial_lines("2-3", 2), ""},
      {"no overlap",
       "GET",
       {{"Range", "bytes=10-"}},
       416,
       error_lines({"Content-Range: bytes */10"}),
       "invalid range: failed to overlap\n"},
      {"reversed range", "GET", {{"Range", "bytes=3-1"}}, 416, error_lines(), "invalid range\n"},
      {"other unit", "GET", {{"Range", "items=0-1"}}, 416, error_lines(), "invalid range\n"},
      {"empty range set", "GET", {{"Range", "bytes="}}, 200, whole_file_lines(), "0123456789"},
      {"ranges adding up past the size",
       "GET",
       {{"Range", "bytes=0-9,0-9"}},
       200,
       whole_file_lines(),
       "0123456789"},
      {"if-range entity tag drops the range",
       "GET",
       {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}},
       200,
       whole_file_lines(),
       "0123456789"},
      {"if-range same date keeps the range",
       "GET",
       {{"Range", "bytes=0-0"}, {"If-Range", file_date}},
       206,
       partial_lines("0-0", 1),
       "0"},
  };
  const file_facts facts{10, file_time, "ten.html"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each case keeps a position moved by one answer from reaching the next.
    base::unique_fd fd = temp_file(ten_bytes);
    answer got = serve(fd.get(), facts, c.method, c.headers);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.lines, sorted(c.lines));
    EXPECT_EQ(got.body, c.body);
  }
}

// Returns an empty string when the answer is not multipart, so a caller should check the result
// before building an expected body from it.
std::string boundary_of(const std::vector<std::string>& lines) {
  const std::string prefix = "Content-Type: multipart/byteranges; boundary=";
  for (const std::string& line : lines)
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  return {};
}

// Builds one part as it stands in the body. The line break before a delimiter belongs to the
// delimiter, so only the first part goes without it; the total of 10 and the HTML type are fixed.
std::string part(const std::string& boundary, bool first, const std::string& range,
                 const std::string& bytes) {
  return (first ? "--" : "\r\n--") + boundary + "\r\nContent-Range: bytes " + range +
         "/10\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + bytes;
}

TEST(FileAnswer, SeveralRangesGoInRequestOrderAsMultipart) {
  base::unique_fd fd = temp_file(ten_bytes);
  const file_facts facts{10, file_time, "ten.html"};
  // The three ranges add up to 6 bytes, no more than the file's 10, so they are not swapped for
  // the whole file. They are neither sorted nor merged, and the repeated 0-1 is sent twice.
  answer got = serve(fd.get(), facts, "GET", {{"Range", "bytes=6-7,0-1,0-1"}});

  const std::string boundary = boundary_of(got.lines);
  // Stops the test here if no boundary was found, as the comparisons below would mean nothing with
  // an empty one.
  ASSERT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
  EXPECT_EQ(got.status, 206);
  EXPECT_EQ(got.body, part(boundary, true, "6-7", "67") + part(boundary, false, "0-1", "01") +
                          part(boundary, false, "0-1", "01") + "\r\n--" + boundary + "--\r\n");
  // The length is taken from the GET body for both answers. That works for HEAD because its
  // boundary differs in text but not in length.
  auto multipart_lines = [&](const std::string& answer_boundary) {
    return sorted({"Accept-Ranges: bytes", "Content-Length: " + std::to_string(got.body.size()),
                   "Content-Type: multipart/byteranges; boundary=" + answer_boundary,
                   last_modified});
  };
  EXPECT_EQ(got.lines, multipart_lines(boundary));

  // HEAD announces the same body without sending it, under a boundary of its own.
  answer head = serve(fd.get(), facts, "HEAD", {{"Range", "bytes=6-7,0-1,0-1"}});
  const std::string head_boundary = boundary_of(head.lines);
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.lines, multipart_lines(head_boundary));
  EXPECT_NE(head_boundary, boundary);
}

TEST(FileAnswer, SniffsUnknownTypeAndRewinds) {
  struct sniff_case {
    const char* name;
    std::string content;
    std::string type;
  };
  // The name README has no extension, so the type has to come from the content. In the last case
  // the control byte is at offset 512, just past the 512 bytes examined, and the file still counts
  // as text. The space after \x01 ends the escape, which would otherwise take in the "cd" as hex
  // digits.
  const std::vector<sniff_case> cases = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"markup", "<html><body>hi</body></html>", "text/html; charset=utf-8"},
      {"binary within the first 512 bytes", "ab\x01 cd", "application/octet-stream"},
      {"binary only after 512 bytes", std::string(512, 'a') + '\x01', "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::unique_fd fd = temp_file(c.content);
    answer got =
        serve(fd.get(), {static_cast<std::int64_t>(c.content.size()), file_time, "README"}, "GET");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.lines,
              sorted({"Accept-Ranges: bytes", "Content-Length: " + std::to_string(c.content.size()),
                      "Content-Type: " + c.type, last_modified}));
    EXPECT_EQ(got.body, c.content);

    // Reads on from wherever the answer left the position. Getting the first four bytes shows it
    // was put back to 0 after sniffing; for the empty file both sides are empty.
    std::string head(4, '\0');
    ssize_t n = ::read(fd.get(), head.data(), head.size());
    ASSERT_GE(n, 0);
    head.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(head, c.content.substr(0, 4));
  }
}

TEST(FileAnswer, KnownExtensionLeavesFileUnread) {
  base::unique_fd fd = temp_file(ten_bytes);
  // A position of 3 would be lost by a sniffing read or a rewind. The body must still start at
  // offset 0, so it cannot be read from the current position.
  ASSERT_EQ(lseek(fd.get(), 3, SEEK_SET), 3);
  answer got = serve(fd.get(), {10, file_time, "ten.html"}, "GET");
  EXPECT_EQ(got.body, ten_bytes);
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 3);
}

TEST(FileAnswer, UnseekableFileGivesErrorAnswers) {
  struct seek_case {
    const char* name;
    std::string base_name;
    header_list headers;
    int status;
    std::string body;
  };
  // Each case reaches a different seek. "noext" has to be sniffed and rewound, which fails with
  // 500. "ten.html" gets its type from its name, so the first seek to fail is the one to the start
  // of the range, and that gives 416.
  const std::vector<seek_case> cases = {
      {"sniffed type", "noext", {}, 500, "seeker can't seek\n"},
      {"single range", "ten.html", {{"Range", "bytes=0-0"}}, 416, "illegal seek\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pipe can be read but has no position, so lseek on it fails.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    base::unique_fd read_end(ends[0]);
    // Ten bytes fit in the pipe's buffer, so this write does not wait for a reader. The write end
    // is closed before serving, so that a read past the data sees the end and does not block.
    ASSERT_EQ(::write(ends[1], ten_bytes.data(), ten_bytes.size()), 10);
    ::close(ends[1]);

    answer got = serve(read_end.get(), {10, file_time, c.base_name}, "GET", c.headers);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.lines, error_lines());
    EXPECT_EQ(got.body, c.body);
  }
}

TEST(FileAnswer, BodyFollowsRecordedSizeNotCurrentFile) {
  struct size_case {
    const char* name;
    std::string content_at_send;
    std::string body;
  };
  // The recorded size is 10 in both cases while the file holds 4 or 16 bytes.
  const std::vector<size_case> cases = {
      {"shrunk after opening: body ends early", "0123", "0123"},
      {"grown after opening: body cut at the recorded size", "0123456789abcdef", "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::unique_fd fd = temp_file(c.content_at_send);
    answer got = serve(fd.get(), {10, file_time, "ten.html"}, "GET");
    EXPECT_EQ(got.status, 200);
    // Content-Length stays 10 even when only 4 bytes follow, because the headers are settled from
    // the recorded size before the body is read.
    EXPECT_EQ(got.lines, sorted(whole_file_lines()));
    EXPECT_EQ(got.body, c.body);
  }
}

TEST(FileAnswer, MultipartStopsWhereShrunkFileEnds) {
  base::unique_fd fd = temp_file("0123");
  answer got = serve(fd.get(), {10, file_time, "ten.html"}, "GET", {{"Range", "bytes=0-1,6-9"}});
  const std::string boundary = boundary_of(got.lines);
  // The body as it would be with all ten bytes present, built only for its length, which is what
  // the headers still promise.
  const std::string announced = part(boundary, true, "0-1", "01") +
                                part(boundary, false, "6-9", "6789") + "\r\n--" + boundary +
                                "--\r\n";
  EXPECT_EQ(got.status, 206);
  EXPECT_NE(std::find(got.lines.begin(), got.lines.end(),
                      "Content-Length: " + std::to_string(announced.size())),
            got.lines.end());
  // Offset 6 lies past the 4 bytes left, so the second part has its headers but no data, and the
  // closing delimiter is never written.
  EXPECT_EQ(got.body, part(boundary, true, "0-1", "01") + part(boundary, false, "6-9", ""));
}

// Values repeat every 251 bytes, a prime, so they do not line up with buffers sized in powers of
// two. A block copied twice or from a wrong offset then shows as a difference.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

http::io_result copy(recording_writer& writer, int fd, std::int64_t offset, std::int64_t count) {
  http::io_result result;
  // The coroutine reaches its captures through the closure, which is a temporary. It lasts until
  // the end of this statement, and run() returns only when the coroutine is done, so the
  // references stay valid.
  run([&]() -> asio::awaitable<void> {
    result = co_await http::copy_file_through(writer, fd, offset, count);
  }());
  return result;
}

TEST(FileCopy, CopiesSliceAcrossBuffersWithoutMovingPosition) {
  const std::string content = pattern(100000);
  base::unique_fd fd = temp_file(content);
  struct copy_case {
    const char* name;
    std::int64_t offset;
    std::int64_t count;
    std::size_t expected;
  };
  // Running out of file is not an error: from offset 99000 only 1000 of the 5000 bytes exist, and
  // from 200000 none do, yet both end without an error code.
  const std::vector<copy_case> cases = {
      {"several buffers", 1000, 70000, 70000},
      {"nothing", 5, 0, 0},
      {"file ends early", 99000, 5000, 1000},
      {"offset past the end", 200000, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_writer writer;
    http::io_result result = copy(writer, fd.get(), c.offset, c.count);
    EXPECT_FALSE(result.ec) << result.ec.message();
    EXPECT_EQ(result.bytes, c.expected);
    // substr throws when its start is past the end, so offset 200000 is held to 100000, where it
    // yields an empty string.
    EXPECT_EQ(writer.body,
              content.substr(std::min<std::size_t>(c.offset, content.size()), c.expected));
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
  }
}

TEST(FileCopy, StopsAtReadFailure) {
  // A directory can be opened for reading, but reading its bytes fails with EISDIR, which gives a
  // read error without any special setup.
  base::unique_fd dir(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  recording_writer writer;
  http::io_result result = copy(writer, dir.get(), 0, 10);
  EXPECT_EQ(result.ec, std::error_code(EISDIR, std::system_category()));
  EXPECT_EQ(result.bytes, 0u);
  EXPECT_EQ(writer.body, "");
}

// Accepts `good_writes` writes, then fails every later one as a gone client would.
class failing_writer : public recording_writer {
 public:
  explicit failing_writer(int good_writes) : good_writes_(good_writes) {}
  base::maybe_ready<http::io_result> write(std::string_view data) override {
    // The count is tested before it is lowered: with 1, the first write sees 1 and passes, the
    // second sees 0 and fails. The failure comes back as a result with 0 bytes, not as an
    // exception.
    if (good_writes_-- <= 0)
      return http::io_result{0, std::make_error_code(std::errc::broken_pipe)};
    return recording_writer::write(data);
  }

 private:
  int good_writes_;
};

TEST(FileCopy, StopsAtWriteFailure) {
  const std::string content = pattern(100000);
  base::unique_fd fd = temp_file(content);
  failing_writer writer(1);
  http::io_result result = copy(writer, fd.get(), 0, 100000);
  EXPECT_EQ(result.ec, std::make_error_code(std::errc::broken_pipe));
  // Only bytes the writer accepted are counted; the block that was read but refused is left out.
  EXPECT_EQ(result.bytes, writer.body.size());
  EXPECT_EQ(writer.body, content.substr(0, writer.body.size()));
  // Makes sure the one good write did not take the whole file, as the failing write would then
  // never have happened.
  EXPECT_LT(writer.body.size(), content.size());
}

}  // namespace
}  // namespace rp::static_files
