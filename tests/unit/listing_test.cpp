#include "static/listing.h"

#include <gtest/gtest.h>

#include <string>

namespace rp::static_files {
namespace {

directory_entry file(std::string name) {
  return {std::move(name), false, false};
}
directory_entry dir(std::string name) {
  return {std::move(name), true, false};
}

TEST(Listing, SortsEscapesAndLinksEntries) {
  std::string html = listing_html(
      {file("b"), file("A"), file("a b"), file("c?d"), file("x:y"), file("&"), dir("sub")});
  EXPECT_EQ(html,
            "<pre>\n"
            "<a href=\"&\">&amp;</a>\n"
            "<a href=\"A\">A</a>\n"
            "<a href=\"a%20b\">a b</a>\n"
            "<a href=\"b\">b</a>\n"
            "<a href=\"c%3Fd\">c?d</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "</pre>\n");
}

TEST(Listing, EmptyDirectoryIsBarePre) {
  EXPECT_EQ(listing_html({}), "<pre>\n</pre>\n");
  EXPECT_EQ(listing_html({dir("."), dir("..")}), "<pre>\n</pre>\n");
}

TEST(Listing, KeepsHiddenNamesAndOrdersByUnsignedBytes) {
  std::string html = listing_html(
      {file("\xc3\xa9"), file(".hidden"), file("Z"), dir(".."), file("..."), file("~")});
  EXPECT_EQ(html,
            "<pre>\n"
            "<a href=\"...\">...</a>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"Z\">Z</a>\n"
            "<a href=\"~\">~</a>\n"
            "<a href=\"%C3%A9\">\xc3\xa9</a>\n"
            "</pre>\n");
}

TEST(Listing, OnlyRealDirectoriesGetASlash) {
  std::string html = listing_html({{"link", true, true}, {"plain", false, true}, dir("d")});
  EXPECT_EQ(html,
            "<pre>\n"
            "<a href=\"d/\">d/</a>\n"
            "<a href=\"link\">link</a>\n"
            "<a href=\"plain\">plain</a>\n"
            "</pre>\n");
}

struct name_case {
  const char* name;
  std::string display;
  std::string expected;
};

TEST(Listing, LabelsEscapeMarkup) {
  const name_case cases[] = {
      {"all five", "<a href='x'>&\"", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;"},
      {"other bytes kept", "a b%?#\xff\t", "a b%?#\xff\t"},
      {"directory slash", "d/", "d/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listing_label(c.display), c.expected);
  }
}

TEST(Listing, LinksArePercentEncodedRelativePaths) {
  const name_case cases[] = {
      {"unreserved and sub-delims kept", "aZ09-._~$&+,:;=@", "./aZ09-._~$&+,:;=@"},
      {"reserved and quotes encoded", "? #%\"'<>", "%3F%20%23%25%22%27%3C%3E"},
      {"high and control bytes", "\x80\xff\x01\x7f", "%80%FF%01%7F"},
      {"colon before slash", "x:y/", "./x:y/"},
      {"colon only after slash", "ab/c:d", "ab/c:d"},
      {"scheme-like name", "javascript:alert(1)", "./javascript:alert%281%29"},
      {"star alone", "*", "*"},
      {"star directory", "*/", "%2A/"},
      {"star inside", "a*", "a%2A"},
      {"backslash", "\\\\host", "%5C%5Chost"},
      {"directory", "sub/", "sub/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listing_link(c.display), c.expected);
  }
}

TEST(Listing, StarDirectoryAndStarFile) {
  EXPECT_EQ(listing_html({file("*")}), "<pre>\n<a href=\"*\">*</a>\n</pre>\n");
  EXPECT_EQ(listing_html({dir("*")}), "<pre>\n<a href=\"%2A/\">*/</a>\n</pre>\n");
}

}  // namespace
}  // namespace rp::static_files
