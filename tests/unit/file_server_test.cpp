#include "static/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "tests/unit/recording_writer.h"
#include "tests/unit/scratch_directory.h"

namespace rp::static_files {
namespace {

using test_support::recording_writer;
using header_list = std::vector<std::pair<std::string, std::string>>;

// Sun, 06 Nov 1994 08:49:37 GMT for files; an hour later for directories.
constexpr std::time_t file_time = 784111777;
constexpr std::time_t dir_time = file_time + 3600;
const std::string file_date = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string dir_date = "Sun, 06 Nov 1994 09:49:37 GMT";

const std::vector<std::string> plain_error_lines = {"Content-Type: text/plain; charset=utf-8",
                                                    "X-Content-Type-Options: nosniff"};

void run(asio::awaitable<void> task) {
  asio::io_context io;
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

using test_support::open_descriptor_count;
using test_support::write_file;

void set_mtime(const std::string& path, std::time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct answer {
  int status = 0;
  std::vector<std::string> lines;  // "Name: value", sorted
  std::string body;
};

answer serve(const std::string& method, const std::string& trimmed_path,
             const std::string& raw_query = "", const header_list& headers = {}) {
  recording_writer writer;
  http::request request;
  request.method = method;
  request.url.raw_query = raw_query;
  for (const auto& [name, value] : headers)
    request.headers.add(name, value);
  run(serve_static_file(writer, request, trimmed_path, "./"));
  answer result{writer.status_sent, {}, writer.body};
  for (const http::header_map::field* field : writer.header_sent.sorted())
    for (const std::string& value : field->values)
      result.lines.push_back(field->name + ": " + value);
  return result;
}

// The served directory: a fresh working directory holding the start-up key file.
class FileServer : public test_support::scratch_directory {
 protected:
  void SetUp() override {
    scratch_directory::SetUp();
    write_file("key.pem", "-----BEGIN PRIVATE KEY-----\n");
    write_file("cert.pem", "-----BEGIN CERTIFICATE-----\n");
  }
};

TEST_F(FileServer, RedirectsToCanonicalForms) {
  ASSERT_EQ(mkdir("docs", 0755), 0);
  ASSERT_EQ(mkdir("a b", 0755), 0);
  write_file("docs/guide.txt", "guide");
  write_file("docs/index.html", "<p>docs</p>");
  write_file("notes.txt", "notes");

  struct redirect_case {
    const char* name;
    std::string path;
    std::string query;
    std::string location;
  };
  const std::vector<redirect_case> cases = {
      {"index page that does not exist", "index.html", "", "./"},
      {"index page that exists, with query", "docs/index.html", "x=1", "./?x=1"},
      {"directory without slash", "docs", "", "docs/"},
      {"directory with query", "docs", "q=1", "docs/?q=1"},
      {"directory name with a blank", "a b", "", "a b/"},
      {"file with slash", "notes.txt/", "", "../notes.txt"},
      {"nested file, query kept encoded", "docs/guide.txt/", "a=%20b", "../guide.txt?a=%20b"},
      {"repeated slashes", "docs//guide.txt/", "", "../guide.txt"},
      {"dot element", "docs/.", "", "./"},
      {"dot-dot element", "docs/..", "", "../"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer got = serve("GET", c.path, c.query);
    EXPECT_EQ(got.status, 301);
    EXPECT_EQ(got.lines, std::vector<std::string>{"Location: " + c.location});
    EXPECT_EQ(got.body, "");
  }
}

TEST_F(FileServer, ServesFilesAndIndexFiles) {
  ASSERT_EQ(mkdir("docs", 0755), 0);
  ASSERT_EQ(mkdir("etc", 0755), 0);
  write_file("notes.txt", "notes");
  write_file("etc/hosts", "own hosts");
  write_file("index.html", "<p>root</p>");
  write_file("docs/index.html", "<p>docs</p>");
  for (const char* name : {"notes.txt", "etc/hosts", "index.html", "docs/index.html"})
    set_mtime(name, file_time);
  set_mtime(".", dir_time);
  set_mtime("docs", dir_time);

  auto file_lines = [](std::size_t length, const std::string& type) {
    return sorted({"Accept-Ranges: bytes", "Content-Length: " + std::to_string(length),
                   "Content-Type: " + type, "Last-Modified: " + file_date});
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  struct file_case {
    const char* name;
    std::string path;
    header_list headers;
    int status;
    std::vector<std::string> lines;
    std::string body;
  };
  const std::vector<file_case> cases = {
      {"file", "notes.txt", {}, 200, file_lines(5, text), "notes"},
      {"root index", "", {}, 200, file_lines(11, html), "<p>root</p>"},
      {"directory index", "docs/", {}, 200, file_lines(11, html), "<p>docs</p>"},
      {"dot-dot never climbs out", "../../etc/hosts", {}, 200, file_lines(9, text), "own hosts"},
      {"request headers reach the file answer",
       "notes.txt",
       {{"Range", "bytes=1-2"}},
       206,
       sorted({"Accept-Ranges: bytes", "Content-Length: 2", "Content-Range: bytes 1-2/5",
               "Content-Type: " + text, "Last-Modified: " + file_date}),
       "ot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer got = serve("GET", c.path, "", c.headers);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.body, c.body);
  }
}

// The working directory without an index file, as start-up leaves it plus a few entries.
void make_listed_root() {
  ASSERT_EQ(mkdir("sub", 0755), 0);
  ASSERT_EQ(symlink("sub", "link"), 0);
  write_file(".hidden", "x");
  write_file("a b", "x");
  set_mtime(".", dir_time);
}

const std::string root_listing =
    "<pre>\n"
    "<a href=\".hidden\">.hidden</a>\n"
    "<a href=\"a%20b\">a b</a>\n"
    "<a href=\"cert.pem\">cert.pem</a>\n"
    "<a href=\"key.pem\">key.pem</a>\n"
    "<a href=\"link\">link</a>\n"
    "<a href=\"sub/\">sub/</a>\n"
    "</pre>\n";

TEST_F(FileServer, ListsDirectoryWithoutIndex) {
  ASSERT_NO_FATAL_FAILURE(make_listed_root());
  answer got = serve("GET", "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.lines,
            sorted({"Content-Type: text/html; charset=utf-8", "Last-Modified: " + dir_date}));
  EXPECT_EQ(got.body, root_listing);
}

TEST_F(FileServer, ListingLooksOnlyAtIfModifiedSince) {
  ASSERT_NO_FATAL_FAILURE(make_listed_root());
  const std::string second_before = "Sun, 06 Nov 1994 09:49:36 GMT";
  struct listing_case {
    const char* name;
    std::string method;
    header_list headers;
    bool not_modified;
  };
  const std::vector<listing_case> cases = {
      {"GET, same second", "GET", {{"If-Modified-Since", dir_date}}, true},
      {"HEAD, same second", "HEAD", {{"If-Modified-Since", dir_date}}, true},
      {"POST", "POST", {{"If-Modified-Since", dir_date}}, false},
      {"changed since", "GET", {{"If-Modified-Since", second_before}}, false},
      {"unreadable date", "GET", {{"If-Modified-Since", "yesterday"}}, false},
      {"entity tag beside it",
       "GET",
       {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", dir_date}},
       true},
      {"none match star alone", "GET", {{"If-None-Match", "*"}}, false},
      {"match with entity tag", "GET", {{"If-Match", "\"v1\""}}, false},
      {"range", "GET", {{"Range", "bytes=0-0"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer got = serve(c.method, "", "", c.headers);
    if (c.not_modified) {
      EXPECT_EQ(got.status, 304);
      EXPECT_EQ(got.lines, std::vector<std::string>{});
      EXPECT_EQ(got.body, "");
    } else {
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.lines,
                sorted({"Content-Type: text/html; charset=utf-8", "Last-Modified: " + dir_date}));
      EXPECT_EQ(got.body, root_listing);
    }
  }
}

TEST_F(FileServer, ListsDirectoryWhoseIndexCannotBeServed) {
  struct index_case {
    const char* name;
    std::string dir;
    int (*make)(const std::string& index);
    std::string entry;
  };
  const std::vector<index_case> cases = {
      {"symbolic link to the key file", "sym",
       [](const std::string& index) { return symlink("../key.pem", index.c_str()); },
       "<a href=\"index.html\">index.html</a>\n"},
      {"hard link to the key file", "hard",
       [](const std::string& index) { return link("key.pem", index.c_str()); },
       "<a href=\"index.html\">index.html</a>\n"},
      {"dangling link", "dangling",
       [](const std::string& index) { return symlink("nowhere", index.c_str()); },
       "<a href=\"index.html\">index.html</a>\n"},
      {"directory", "nested", [](const std::string& index) { return mkdir(index.c_str(), 0755); },
       "<a href=\"index.html/\">index.html/</a>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mkdir(c.dir.c_str(), 0755), 0);
    ASSERT_EQ(c.make(c.dir + "/index.html"), 0);
    answer got = serve("GET", c.dir + "/");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "<pre>\n" + c.entry + "</pre>\n");
  }
}

TEST_F(FileServer, FailuresGetShortTextAnswers) {
  write_file("notes.txt", "notes");
  ASSERT_EQ(mkdir("x", 0755), 0);
  ASSERT_EQ(symlink("key.pem", "keylink"), 0);
  ASSERT_EQ(link("key.pem", "keyhard"), 0);
  ASSERT_EQ(symlink("loop", "loop"), 0);

  const std::string not_found = "404 page not found\n";
  const std::string internal = "500 Internal Server Error\n";
  struct failure_case {
    const char* name;
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<failure_case> cases = {
      {"missing", "missing.txt", 404, not_found},
      {"through a file", "notes.txt/x", 404, not_found},
      {"key file", "key.pem", 404, not_found},
      {"key file with slash is not redirected", "key.pem/", 404, not_found},
      {"key file after a dot", "./key.pem", 404, not_found},
      {"key file after repeated slashes", "/key.pem", 404, not_found},
      {"key file after dot-dot", "x/../key.pem", 404, not_found},
      {"key file through a symbolic link", "keylink", 404, not_found},
      {"key file through a hard link", "keyhard", 404, not_found},
      {"NUL byte after a file", std::string("notes.txt/\0", 11), 404, not_found},
      {"NUL byte in a file's name", std::string("notes.txt\0x", 11), 500, internal},
      {"link loop", "loop", 500, internal},
      {"name too long", std::string(300, 'n'), 500, internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer got = serve("GET", c.path);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.lines, plain_error_lines);
    EXPECT_EQ(got.body, c.body);
  }
}

TEST_F(FileServer, UnreadableFileIsForbidden) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_file("secret.txt", "x");
  ASSERT_EQ(chmod("secret.txt", 0), 0);
  answer got = serve("GET", "secret.txt");
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.lines, plain_error_lines);
  EXPECT_EQ(got.body, "403 Forbidden\n");
}

// Standard error goes to an unnamed file between construction and `text`.
class stderr_capture {
 public:
  stderr_capture() {
    char name[] = "/tmp/file_server_stderr.XXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    saved_ = dup(STDERR_FILENO);
    dup2(file_, STDERR_FILENO);
  }
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;
  ~stderr_capture() {
    restore();
    close(file_);
  }

  std::string text() {
    restore();
    std::string out(4096, '\0');
    ssize_t n = pread(file_, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

  int file_ = -1;
  int saved_ = -1;
};

TEST_F(FileServer, UnreadableEntriesGiveErrorAnswerAndLogLine) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads the facts of entries in any directory";
  ASSERT_EQ(mkdir("d", 0755), 0);
  write_file("d/entry", "x");
  set_mtime("d", dir_time);
  // Names can be read without the search permission; their facts cannot.
  ASSERT_EQ(chmod("d", 0444), 0);

  stderr_capture captured;
  answer got = serve("GET", "d/");
  const std::string log = captured.text();
  chmod("d", 0755);

  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.lines, sorted({"Content-Type: text/plain; charset=utf-8",
                               "Last-Modified: " + dir_date, "X-Content-Type-Options: nosniff"}));
  EXPECT_EQ(got.body, "Error reading directory\n");
  EXPECT_NE(log.find(" http: error reading directory: "), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// Answers given in one round of the loop share the open file; a range answer moves its offset,
// which must not change what the next answer sniffs.
TEST_F(FileServer, AnswersOfOneRoundShareTheFileWithoutSharingItsOffset) {
  std::string content = "<html><p>page</p>";
  content.resize(20000, '\0');
  write_file("page", content);

  recording_writer range_writer, whole_writer;
  http::request range_request, whole_request;
  range_request.method = whole_request.method = "GET";
  range_request.headers.add("Range", "bytes=10000-10009");
  asio::io_context io;
  for (auto [writer, request] :
       {std::pair{&range_writer, &range_request}, std::pair{&whole_writer, &whole_request}}) {
    asio::co_spawn(io, serve_static_file(*writer, *request, "page", "./"),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
  }
  io.run();

  EXPECT_EQ(range_writer.status_sent, 206);
  EXPECT_EQ(range_writer.body, std::string(10, '\0'));
  EXPECT_EQ(whole_writer.status_sent, 200);
  EXPECT_EQ(whole_writer.header_sent.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(whole_writer.body, content);
}

TEST_F(FileServer, ClosesEverythingItOpens) {
  ASSERT_NO_FATAL_FAILURE(make_listed_root());
  ASSERT_EQ(mkdir("docs", 0755), 0);
  write_file("docs/index.html", "<p>docs</p>");
  const std::size_t before = open_descriptor_count();
  for (const char* path : {"", "docs/", "docs", "a b", "a b/", "key.pem", "absent"})
    serve("GET", path);
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
}  // namespace rp::static_files
