/*
 * Opens files by name through open_recent on an io_context and checks when two opens share one
 * descriptor. A round lasts until the loop runs or goes away, so the tests replace or create files
 * between opens to tell a shared answer from a fresh one. Descriptors are compared while the
 * earlier opened_file is still held, since the system may reuse the number of a closed one.
 */
#include "static/recent_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "tests/unit/scratch_directory.h"

namespace rp::static_files {
namespace {

using test_support::write_file;

// Reads at offset 0 with pread, so the file position is neither used nor moved and a shared
// descriptor can be read again. At most 64 bytes come back.
std::string content_of(const opened_file& file) {
  char bytes[64];
  const ssize_t got = ::pread(file.fd.get(), bytes, sizeof bytes, 0);
  return got < 0 ? "(unreadable)" : std::string(bytes, static_cast<std::size_t>(got));
}

class RecentFiles : public test_support::scratch_directory {
 protected:
  void SetUp() override {
    scratch_directory::SetUp();
    write_file("key.pem", "key");
    write_file("page.html", "first");
    write_file("other.html", "other");
  }

  // Replaces the file the way deployments do, with a new file renamed over the old name.
  static void replace_page(const std::string& text) {
    write_file("next.html", text);
    // The rename gives the name a new inode, so a descriptor opened earlier keeps reading the old
    // text.
    ASSERT_EQ(std::rename("next.html", "page.html"), 0);
  }
};

TEST_F(RecentFiles, ShareAFileWithinOneRoundOnly) {
  asio::io_context loop;
  opened_file first = open_recent("page.html", loop.get_executor());
  replace_page("second");
  opened_file again = open_recent("page.html", loop.get_executor());
  EXPECT_EQ(again.fd.get(), first.fd.get());
  EXPECT_EQ(content_of(again), "first");
  ASSERT_NE(again.content, nullptr);
  EXPECT_EQ(*again.content, "first");
  EXPECT_NE(open_recent("other.html", loop.get_executor()).fd.get(), first.fd.get());

  loop.run();
  opened_file next_round = open_recent("page.html", loop.get_executor());
  EXPECT_EQ(content_of(next_round), "second");
  // An answer that holds the earlier file still reads it whole.
  EXPECT_EQ(content_of(first), "first");
}

TEST_F(RecentFiles, ForgetTheRoundWhenTheLoopGoesAwayUnrun) {
  {
    // Destroying the loop unrun must drop the round, or the open through next_loop would still
    // give "first".
    asio::io_context loop;
    open_recent("page.html", loop.get_executor());
  }
  replace_page("replaced");
  asio::io_context next_loop;
  EXPECT_EQ(content_of(open_recent("page.html", next_loop.get_executor())), "replaced");
}

TEST_F(RecentFiles, KeepTheContentOfSmallFilesOnly) {
  // 8192 bytes is the largest size kept and 8193 gives null. An empty file gives a pointer to an
  // empty string, so null means "not kept", not "empty".
  write_file("small.bin", std::string(8 * 1024, 's'));
  write_file("large.bin", std::string(8 * 1024 + 1, 'l'));
  write_file("empty.bin", "");
  asio::io_context loop;
  opened_file small = open_recent("small.bin", loop.get_executor());
  ASSERT_NE(small.content, nullptr);
  EXPECT_EQ(*small.content, std::string(8 * 1024, 's'));
  EXPECT_EQ(open_recent("large.bin", loop.get_executor()).content, nullptr);
  opened_file empty = open_recent("empty.bin", loop.get_executor());
  ASSERT_NE(empty.content, nullptr);
  EXPECT_EQ(*empty.content, "");
}

TEST_F(RecentFiles, ShareSixteenFilesARoundAndOpenTheRestEachTime) {
  asio::io_context loop;
  // The loop is not run, so the sixteen names stay in the round and the seventeenth finds no
  // place.
  for (int i = 0; i < 16; ++i) {
    const std::string name = "file" + std::to_string(i);
    write_file(name, name);
    opened_file first = open_recent(name, loop.get_executor());
    EXPECT_EQ(open_recent(name, loop.get_executor()).fd.get(), first.fd.get()) << name;
  }
  write_file("one.more", "one more");
  opened_file first = open_recent("one.more", loop.get_executor());
  EXPECT_NE(open_recent("one.more", loop.get_executor()).fd.get(), first.fd.get());
}

TEST_F(RecentFiles, OpenDirectoriesAndFailuresAfreshEachTime) {
  ASSERT_EQ(mkdir("docs", 0755), 0);
  asio::io_context loop;
  opened_file directory = open_recent("docs", loop.get_executor());
  ASSERT_TRUE(directory.fd);
  EXPECT_NE(open_recent("docs", loop.get_executor()).fd.get(), directory.fd.get());

  EXPECT_EQ(open_recent("later.html", loop.get_executor()).failure, open_failure::missing);
  write_file("later.html", "now here");
  EXPECT_EQ(content_of(open_recent("later.html", loop.get_executor())), "now here");
  // SetUp wrote key.pem, yet it is answered like an absent name.
  EXPECT_EQ(open_recent("key.pem", loop.get_executor()).failure, open_failure::missing);
}

}  // namespace
}  // namespace rp::static_files
