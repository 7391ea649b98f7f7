/*
 * Checks the string functions that turn a request path into a file name and into relative
 * redirects, without touching a file system. A trimmed path first gives a serving path, which
 * keeps the client's spelling, and a clean path, in which dots and repeated slashes are resolved.
 * File names are taken from the clean path, while redirects are worked out from the serving path.
 * The tests are mostly tables, with the case name traced on failure.
 */
#include "static/serving_path.h"

#include <gtest/gtest.h>

#include <string>

namespace rp::static_files {
namespace {

using namespace std::string_literals;

// One path at each stage. The serving path is the trimmed one with a slash in front, the clean
// path resolves it, and the file name drops the leading slash: "a/./b/../c//" gives
// "/a/./b/../c//", then "/a/c", then "a/c". The root has no name left and becomes ".".
struct paths_case {
  const char* name;
  std::string trimmed;
  std::string serving;
  std::string clean;
  std::string file;
};

TEST(StaticPaths, ServingAndCleanPathsStayUnderTheRoot) {
  // A ".." at the root is dropped, so "../../x" ends as "/x" and cannot leave the root. Only "/"
  // separates elements: "..\\..\\x" is one ordinary name and is left alone.
  const paths_case cases[] = {
      {"root", "", "/", "/", "."},
      {"plain file", "a/b", "/a/b", "/a/b", "a/b"},
      {"dots and repeated slashes", "a/./b/../c//", "/a/./b/../c//", "/a/c", "a/c"},
      {"dot-dot cannot climb", "../../x", "/../../x", "/x", "x"},
      {"decoded %2e%2e is a plain dot-dot", "../../etc/hosts", "/../../etc/hosts", "/etc/hosts",
       "etc/hosts"},
      {"dot-dot after a climb", "a/../../..", "/a/../../..", "/", "."},
      {"inner double slash", "a//b", "/a//b", "/a/b", "a/b"},
      {"only slashes", "//", "///", "/", "."},
      {"single dot", ".", "/.", "/", "."},
      {"backslashes are ordinary bytes", "..\\..\\x", "/..\\..\\x", "/..\\..\\x", "..\\..\\x"},
      {"backslash dot-dot element kept", "a\\..", "/a\\..", "/a\\..", "a\\.."},
      {"triple dot is a name", ".../x", "/.../x", "/.../x", ".../x"},
      {"key file through dots", "x/../key.pem", "/x/../key.pem", "/key.pem", "key.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serving_paths p = make_serving_paths(c.trimmed);
    EXPECT_EQ(p.serving, c.serving);
    EXPECT_EQ(p.clean, c.clean);
    EXPECT_EQ(file_name(p.clean), c.file);
  }
}

// The s suffix keeps the bytes after the NUL; a plain literal would be cut there when it is turned
// into a string.
TEST(StaticPaths, NulBytesStayInTheName) {
  // Opening refuses them; cutting here could turn "/..\0x" into the parent directory.
  EXPECT_EQ(file_name(make_serving_paths("..\0x"s).clean), "..\0x"s);
  EXPECT_EQ(index_file_name(make_serving_paths("a/b\0/c/"s).clean), "a/b\0/c/index.html"s);
  // An element that ".." takes away takes its NUL with it.
  EXPECT_EQ(file_name(make_serving_paths("a/b\0/../c"s).clean), "a/c");
}

TEST(StaticPaths, IndexFileNameFollowsTheCleanPath) {
  EXPECT_EQ(index_file_name("/"), "index.html");
  EXPECT_EQ(index_file_name("/docs"), "docs/index.html");
  EXPECT_EQ(index_file_name(make_serving_paths("docs/../a/b/").clean), "a/b/index.html");
}

// Trailing slashes are skipped but nothing is resolved, so "/a/.." gives ".." and not the parent.
// The root has no element and gives an empty string.
TEST(StaticPaths, LastElementIgnoresTrailingSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/docs", "docs"}, {"/a/b.txt/", "b.txt"}, {"/a/..", ".."}, {"/.", "."},
      {"/", ""},         {"/a//", "a"},          {"/a b", "a b"},
  };
  for (const auto& [serving, last] : cases) {
    SCOPED_TRACE(serving);
    EXPECT_EQ(last_element(serving), last);
  }
}

// An absent location means that no redirect is expected.
struct redirect_case {
  const char* name;
  std::string serving;
  std::string raw_query;
  std::optional<std::string> location;
};

TEST(StaticPaths, IndexPageRedirectsToItsDirectory) {
  // The path must end in exactly "/index.html". The target "./" is relative to the request, so
  // from "/docs/index.html" it leads to "/docs/".
  const redirect_case cases[] = {
      {"root index", "/index.html", "", "./"},
      {"nested index keeps query", "/docs/index.html", "x=1", "./?x=1"},
      {"query stays encoded", "/index.html", "a=%20&b", "./?a=%20&b"},
      {"case-sensitive", "/INDEX.HTML", "", std::nullopt},
      {"not a whole element", "/myindex.html", "", std::nullopt},
      {"trailing slash", "/index.html/", "", std::nullopt},
      {"checked on the serving path", "/index.html/.", "", std::nullopt},
      {"dots before it", "/a/../index.html", "", "./"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = index_page_redirect(c.serving, c.raw_query);
    // Turning the result into an optional string lets one comparison cover both a missing redirect
    // and a wrong target.
    EXPECT_EQ(r ? std::optional(r->location) : std::nullopt, c.location);
  }
}

TEST(StaticPaths, DirectoryWithoutSlashRedirectsToItsSlashForm) {
  // The target is the last element plus a slash, which from "/docs" resolves to "/docs/". A "./"
  // goes in front where the element could be misread: a bare "x:y/" would parse as a URL with
  // scheme "x".
  const redirect_case cases[] = {
      {"plain", "/docs", "", "docs/"},
      {"query kept", "/docs", "q=1", "docs/?q=1"},
      {"decoded blank written raw", "/a b", "", "a b/"},
      {"dot-dot element", "/a/..", "", "../"},
      {"dot element", "/.", "", "./"},
      {"colon cannot read as a scheme", "/x:y", "", "./x:y/"},
      {"backslashes cannot read as a host", "/\\\\evil.example", "", "./\\\\evil.example/"},
      {"with slash no redirect", "/docs/", "q=1", std::nullopt},
      {"root no redirect", "/", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = canonical_redirect(c.serving, true, c.raw_query);
    EXPECT_EQ(r ? std::optional(r->location) : std::nullopt, c.location);
  }
}

TEST(StaticPaths, FileWithSlashRedirectsToTheFile) {
  // A trailing slash makes the file look like a directory, so the target climbs out first: from
  // "/a/b.txt/", "../b.txt" leads to "/a/b.txt". The leading "../" also keeps a colon from reading
  // as a scheme.
  const redirect_case cases[] = {
      {"plain", "/a/b.txt/", "", "../b.txt"},
      {"query kept", "/b.txt/", "v=2", "../b.txt?v=2"},
      {"several slashes", "/b.txt//", "", "../b.txt"},
      {"colon stays behind ../", "/x:y/", "", "../x:y"},
      {"without slash no redirect", "/a/b.txt", "v=2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = canonical_redirect(c.serving, false, c.raw_query);
    EXPECT_EQ(r ? std::optional(r->location) : std::nullopt, c.location);
  }
}

// A target that starts with two slashes would name another host, and a colon ahead of the first
// slash would end a scheme. Each path is tried as a directory and as a file, and combinations
// without a redirect are skipped.
TEST(StaticPaths, RedirectsAreAlwaysRelative) {
  const std::string servings[] = {"//evil.example",   "//evil.example/", "/\\evil.example",
                                  "/a//evil.example", "/https:",         "/https:/"};
  for (const auto& s : servings) {
    for (bool is_dir : {true, false}) {
      SCOPED_TRACE(s + (is_dir ? " dir" : " file"));
      auto r = canonical_redirect(s, is_dir, "");
      if (!r) continue;
      EXPECT_NE(r->location.front(), '/');
      EXPECT_NE(r->location.front(), '\\');
      std::size_t colon = r->location.find(':');
      if (colon != std::string::npos) {
        // In "./https:/" the slash is at 1 and the colon at 7. A target with a colon but no slash
        // fails as well, since npos is not below the colon's position.
        EXPECT_LT(r->location.find('/'), colon);
      }
    }
  }
}

}  // namespace
}  // namespace rp::static_files
