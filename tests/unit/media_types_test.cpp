#include "static/media_types.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace rp::static_files {
namespace {

std::string found(const type_table& table, std::string_view extension) {
  auto type = table.find(extension);
  return type ? std::string(*type) : "<none>";
}

struct lookup_case {
  const char* name;
  std::string extension;
  std::string expected;
};

TEST(MediaTypes, BuiltinTableLooksUpExactThenLowerCase) {
  type_table table = builtin_types();
  const lookup_case cases[] = {
      {"html", ".html", "text/html; charset=utf-8"},
      {"upper case through the lower map", ".JS", "text/javascript; charset=utf-8"},
      {"mixed case", ".Svg", "image/svg+xml"},
      {"wasm", ".wasm", "application/wasm"},
      {"empty extension", "", "<none>"},
      {"dot alone", ".", "<none>"},
      {"unknown", ".xyz", "<none>"},
      {"without dot", "html", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(table, c.extension), c.expected);
  }
}

TEST(MediaTypes, ParsesMimeTypesText) {
  type_table table;
  parse_mime_types(
      "# comment line\n"
      "application/x-a\ta1 a2   A3\n"
      "application/x-b b1 # b2 is in a comment\n"
      "application/x-lonely\n"
      "#application/x-c c1\n"
      "text/X-Plain txt\r\n"
      "text/x-set;charset=latin1 set\n"
      "TEXT/upper up\n"
      "text/x-param;format=flowed par\n"
      "not-a-type bad1\n"
      "bad/ bad2\n"
      "a/b;x bad3\n"
      "a/b/c bad4\n"
      "\n   \t\n"
      "image/x-last last",
      table);
  const lookup_case cases[] = {
      {"first extension", ".a1", "application/x-a"},
      {"later extension", ".a2", "application/x-a"},
      {"stored as written", ".A3", "application/x-a"},
      {"and in lower case", ".a3", "application/x-a"},
      {"before comment", ".b1", "application/x-b"},
      {"after comment", ".b2", "<none>"},
      {"comment line", ".c1", "<none>"},
      {"text gets utf-8 and lower case, CR is blank", ".txt", "text/x-plain; charset=utf-8"},
      {"text with charset kept", ".set", "text/x-set;charset=latin1"},
      {"upper-case TEXT is not text/", ".up", "TEXT/upper"},
      {"other parameters give way to the charset", ".par", "text/x-param; charset=utf-8"},
      {"no slash", ".bad1", "<none>"},
      {"no subtype", ".bad2", "<none>"},
      {"parameter without value", ".bad3", "<none>"},
      {"two slashes", ".bad4", "<none>"},
      {"last line without newline", ".last", "image/x-last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(table, c.extension), c.expected);
  }
  EXPECT_FALSE(table.exact.contains(".a3"));
}

TEST(MediaTypes, ExactKeyWinsOverLowerCaseKey) {
  type_table table;
  parse_mime_types("x/upper FOO\nx/lower foo\n", table);
  EXPECT_EQ(found(table, ".FOO"), "x/upper");
  EXPECT_EQ(found(table, ".foo"), "x/lower");
  EXPECT_EQ(found(table, ".Foo"), "x/lower");
}

TEST(MediaTypes, LowerCaseFoldsUnicodeAndKeepsMalformedBytes) {
  const lookup_case cases[] = {
      {"ascii", ".HTML", ".html"},
      {"latin", ".\xC3\x89T\xC3\x89", ".\xC3\xA9t\xC3\xA9"},  // ÉTÉ
      {"greek", ".\xCE\xA3", ".\xCF\x83"},                    // Σ
      {"cyrillic", ".\xD0\x96", ".\xD0\xB6"},                 // Ж
      {"already lower", ".\xC3\xA9", ".\xC3\xA9"},
      {"lone continuation byte",
       ".\x80"
       "A",
       ".\x80"
       "a"},
      {"truncated sequence", ".A\xC3", ".a\xC3"},
      {"overlong encoding", ".\xC0\x81", ".\xC0\x81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lower_extension(c.extension), c.expected);
  }
  type_table table;
  parse_mime_types("x/y \xC3\xA9t\xC3\xA9\n", table);
  EXPECT_EQ(found(table, ".\xC3\x89T\xC3\x89"), "x/y");
}

TEST(MediaTypes, ExtensionIsFromTheLastDot) {
  EXPECT_EQ(extension_of("index.html"), ".html");
  EXPECT_EQ(extension_of("a.tar.gz"), ".gz");
  EXPECT_EQ(extension_of(".hidden"), ".hidden");
  EXPECT_EQ(extension_of("name."), ".");
  EXPECT_EQ(extension_of("README"), "");
}

class MediaTypesFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    char path[] = "/tmp/media_types_test_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    paths_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const auto& p : paths_)
      std::remove(p.c_str());
  }
  std::vector<std::string> paths_;
};

TEST_F(MediaTypesFiles, LaterFilesOverrideEarlierOnesAndBuiltins) {
  const std::vector<std::string> files = {
      write("application/javascript js\ntext/html html\napplication/x-one one shared\n"),
      "/nonexistent/mime.types",
      write("application/x-two shared\n"),
  };
  type_table table = load_type_table(files);
  EXPECT_EQ(found(table, ".js"), "application/javascript");
  EXPECT_EQ(found(table, ".JS"), "application/javascript");
  EXPECT_EQ(found(table, ".html"), "text/html; charset=utf-8");
  EXPECT_EQ(found(table, ".one"), "application/x-one");
  EXPECT_EQ(found(table, ".shared"), "application/x-two");
  EXPECT_EQ(found(table, ".png"), "image/png");
}

TEST_F(MediaTypesFiles, UnreadableFilesLeaveTheBuiltins) {
  const std::vector<std::string> files = {"/nonexistent/a", "/tmp"};
  type_table table = load_type_table(files);
  EXPECT_EQ(table.exact, builtin_types().exact);
  EXPECT_EQ(table.lower, builtin_types().lower);
}

TEST(MediaTypes, SystemTableIsBuiltOnceForAllThreads) {
  std::vector<const type_table*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen)
    threads.emplace_back([&slot] { slot = &system_type_table(); });
  for (auto& t : threads)
    t.join();
  for (const type_table* t : seen)
    EXPECT_EQ(t, &system_type_table());
  EXPECT_TRUE(system_type_table().find(".png").has_value());
}

}  // namespace
}  // namespace rp::static_files
