#include "static/opening.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "static/directory_reader.h"
#include "tests/unit/scratch_directory.h"

namespace rp::static_files {
namespace {

using test_support::open_descriptor_count;
using test_support::scratch_directory;
using test_support::write_file;

class Opening : public scratch_directory {};
class DirectoryReader : public scratch_directory {};

TEST_F(Opening, OpensFilesAndDirectoriesWithFactsOfTheTarget) {
  write_file("file.txt", "hello");
  ASSERT_EQ(mkdir("dir", 0755), 0);
  ASSERT_EQ(symlink("file.txt", "link"), 0);

  opened_file file = open_for_serving("link");
  ASSERT_EQ(file.failure, open_failure::none);
  ASSERT_TRUE(file.fd);
  EXPECT_TRUE(S_ISREG(file.facts.st_mode));
  EXPECT_EQ(file.facts.st_size, 5);
  char first = 0;
  EXPECT_EQ(::read(file.fd.get(), &first, 1), 1);
  EXPECT_EQ(first, 'h');

  opened_file dir = open_for_serving("./dir");
  ASSERT_EQ(dir.failure, open_failure::none);
  EXPECT_TRUE(S_ISDIR(dir.facts.st_mode));
}

TEST_F(Opening, ClassifiesFailuresByCause) {
  write_file("file.txt", "x");
  ASSERT_EQ(mkdir("dir", 0755), 0);
  write_file("dir/file.txt", "x");
  ASSERT_EQ(symlink("file.txt", "filelink"), 0);
  ASSERT_EQ(symlink("nowhere", "dangling"), 0);
  ASSERT_EQ(symlink("loop", "loop"), 0);
  ASSERT_EQ(symlink("loop", "dir/loop"), 0);
  const std::string long_element(300, 'n');

  struct failure_case {
    const char* name;
    std::string path;
    open_failure expected;
  };
  const std::vector<failure_case> cases = {
      {"absent", "absent", open_failure::missing},
      {"under an absent directory", "absent/x", open_failure::missing},
      {"dangling link", "dangling", open_failure::missing},
      {"through a file", "file.txt/x", open_failure::missing},
      {"through a nested file", "dir/file.txt/x/y", open_failure::missing},
      {"through a file after an empty element", "dir//file.txt/x", open_failure::missing},
      {"through a link to a file", "filelink/x", open_failure::missing},
      {"absolute, through a file", dir_ + "/file.txt/x", open_failure::missing},
      {"NUL byte after a file", std::string("file.txt/\0", 10), open_failure::missing},
      {"NUL byte cutting to a file's name", std::string("file.txt\0x", 10), open_failure::other},
      {"NUL byte under a directory", std::string("dir/\0", 5), open_failure::other},
      {"link loop", "loop", open_failure::other},
      {"nested link loop", "dir/loop", open_failure::other},
      {"absolute link loop", dir_ + "/loop", open_failure::other},
      {"element too long", long_element, open_failure::other},
      {"nested element too long", "dir/" + long_element, open_failure::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened_file file = open_for_serving(c.path);
    EXPECT_EQ(file.failure, c.expected);
    EXPECT_FALSE(file.fd);
  }
}

TEST_F(Opening, ClassifiesErrorNumbersBeforeWalking) {
  write_file("file.txt", "x");
  ASSERT_EQ(mkdir("dir", 0755), 0);
  ASSERT_EQ(mkdir("dir/sub", 0755), 0);

  struct error_case {
    const char* name;
    int error_number;
    std::string path;
    open_failure expected;
  };
  const std::vector<error_case> cases = {
      {"not found", ENOENT, "dir/sub", open_failure::missing},
      {"access", EACCES, "file.txt/x", open_failure::denied},
      {"permission", EPERM, "dir", open_failure::denied},
      {"other error, every prefix a directory", EMFILE, "dir/sub", open_failure::other},
      {"other error, a prefix is a file", EIO, "dir/../file.txt/x", open_failure::missing},
      {"other error, a prefix is unreadable", EIO, "absent/x", open_failure::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_open_error(c.error_number, c.path), c.expected);
  }
}

TEST_F(Opening, UnreadableNamesAreDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file and searches every directory";
  write_file("secret.txt", "x");
  ASSERT_EQ(mkdir("closed", 0755), 0);
  write_file("closed/inner.txt", "x");
  ASSERT_EQ(chmod("secret.txt", 0), 0);
  ASSERT_EQ(chmod("closed", 0), 0);

  EXPECT_EQ(open_for_serving("secret.txt").failure, open_failure::denied);
  EXPECT_EQ(open_for_serving("closed/inner.txt").failure, open_failure::denied);
  chmod("closed", 0755);
}

TEST_F(Opening, HidesPrivateKeyWhateverTheName) {
  write_file("key.pem", "-----BEGIN PRIVATE KEY-----\n");
  write_file("copy.pem", "-----BEGIN PRIVATE KEY-----\n");
  ASSERT_EQ(mkdir("sub", 0755), 0);
  ASSERT_EQ(symlink("../key.pem", "sub/link.pem"), 0);
  ASSERT_EQ(link("key.pem", "hard.pem"), 0);

  const std::vector<std::string> names = {
      "key.pem",      "./key.pem", ".//key.pem",      "sub/../key.pem",
      "sub/link.pem", "hard.pem",  dir_ + "/key.pem", dir_ + "/sub/link.pem",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    opened_file file = open_for_serving(name);
    EXPECT_EQ(file.failure, open_failure::missing);
    EXPECT_FALSE(file.fd);
  }
  // Identity on disk counts, not the content.
  EXPECT_EQ(open_for_serving("copy.pem").failure, open_failure::none);
}

TEST_F(Opening, FollowsKeyFileReplacedOnDisk) {
  write_file("key.pem", "old");
  ASSERT_EQ(link("key.pem", "old.pem"), 0);
  write_file("new.pem", "new");
  ASSERT_EQ(rename("new.pem", "key.pem"), 0);

  EXPECT_EQ(open_for_serving("old.pem").failure, open_failure::none);
  EXPECT_EQ(open_for_serving("key.pem").failure, open_failure::missing);
}

using entry_facts = std::tuple<std::string, bool, bool>;

std::vector<entry_facts> sorted_facts(const std::vector<directory_entry>& entries) {
  std::vector<entry_facts> facts;
  for (const directory_entry& e : entries)
    facts.emplace_back(e.name, e.is_dir, e.is_symlink);
  std::sort(facts.begin(), facts.end());
  return facts;
}

TEST_F(DirectoryReader, ReadsEveryEntryWithoutFollowingLinks) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  ASSERT_EQ(mkdir("d/sub", 0755), 0);
  write_file("d/.hidden", "x");
  write_file("d/file", "x");
  ASSERT_EQ(symlink("sub", "d/dirlink"), 0);
  ASSERT_EQ(symlink("file", "d/filelink"), 0);
  ASSERT_EQ(symlink("nowhere", "d/dangling"), 0);
  opened_file dir = open_for_serving("d");
  ASSERT_TRUE(dir.fd);

  directory_read read = read_directory(dir.fd.get(), "d");
  EXPECT_EQ(read.error, "");
  const std::vector<entry_facts> expected = {
      {".hidden", false, false}, {"dangling", false, true}, {"dirlink", false, true},
      {"file", false, false},    {"filelink", false, true}, {"sub", true, false},
  };
  EXPECT_EQ(sorted_facts(read.entries), expected);
}

TEST_F(DirectoryReader, LeavesCallerDescriptorUsableAndClosesItsOwn) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  write_file("d/a", "x");
  write_file("d/b", "x");
  opened_file dir = open_for_serving("d");
  ASSERT_TRUE(dir.fd);
  const std::size_t descriptors_before = open_descriptor_count();

  directory_read first = read_directory(dir.fd.get(), "d");
  directory_read second = read_directory(dir.fd.get(), "d");

  EXPECT_EQ(open_descriptor_count(), descriptors_before);
  EXPECT_NE(::fcntl(dir.fd.get(), F_GETFD), -1);
  EXPECT_EQ(sorted_facts(first.entries).size(), 2u);
  EXPECT_EQ(sorted_facts(second.entries), sorted_facts(first.entries));
}

TEST_F(DirectoryReader, ReportsUnreadableDescriptor) {
  write_file("plain", "x");
  opened_file file = open_for_serving("plain");
  ASSERT_TRUE(file.fd);
  const std::size_t descriptors_before = open_descriptor_count();

  directory_read read = read_directory(file.fd.get(), "plain");
  EXPECT_TRUE(read.entries.empty());
  EXPECT_NE(read.error.find("plain"), std::string::npos) << read.error;
  EXPECT_EQ(open_descriptor_count(), descriptors_before);

  EXPECT_NE(read_directory(-1, "closed").error, "");
}

}  // namespace
}  // namespace rp::static_files
