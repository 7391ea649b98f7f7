#include "static/key_file_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/scratch_directory.h"

namespace rp::static_files {
namespace {

using namespace std::chrono_literals;
using test_support::write_file;

constexpr key_watch_timing quick{20ms, 30ms};

struct stat facts_of(const std::string& name) {
  struct stat facts {};
  EXPECT_EQ(::stat(name.c_str(), &facts), 0) << name;
  return facts;
}

// Long enough for every file made so far to count as settled: past the margin, and past a
// settling round of the watch's thread.
void let_changes_settle() {
  std::this_thread::sleep_for(quick.margin + 4 * quick.settle_period);
}

class KeyFileWatch : public test_support::scratch_directory {
 protected:
  void SetUp() override {
    scratch_directory::SetUp();
    write_file("key.pem", "key");
    write_file("other.pem", "other");
    ASSERT_EQ(link("key.pem", "hard.pem"), 0);
    watch_ = key_file_watch::start(quick);
    ASSERT_NE(watch_, nullptr);
  }
  void TearDown() override {
    watch_.reset();
    scratch_directory::TearDown();
  }

  void expect_keys(const std::vector<std::string>& keys, const std::vector<std::string>& others) {
    for (const std::string& name : keys)
      EXPECT_TRUE(watch_->is_key(facts_of(name))) << name;
    for (const std::string& name : others)
      EXPECT_FALSE(watch_->is_key(facts_of(name))) << name;
  }

  std::unique_ptr<key_file_watch> watch_;
};

TEST_F(KeyFileWatch, KnowsTheKeyByIdentityFreshAndSettled) {
  expect_keys({"key.pem", "hard.pem"}, {"other.pem"});
  let_changes_settle();
  expect_keys({"key.pem", "hard.pem"}, {"other.pem"});
}

TEST_F(KeyFileWatch, FollowsTheKeyFileReplacedOrRemoved) {
  write_file("new.pem", "new");
  let_changes_settle();

  ASSERT_EQ(std::rename("new.pem", "key.pem"), 0);
  expect_keys({"key.pem"}, {"hard.pem", "other.pem"});
  let_changes_settle();
  expect_keys({"key.pem"}, {"hard.pem", "other.pem"});

  ASSERT_EQ(link("key.pem", "kept.pem"), 0);
  ASSERT_EQ(unlink("key.pem"), 0);
  expect_keys({}, {"kept.pem", "hard.pem"});
  let_changes_settle();
  expect_keys({}, {"kept.pem", "hard.pem"});

  ASSERT_EQ(link("other.pem", "key.pem"), 0);
  expect_keys({"other.pem"}, {"kept.pem"});
}

// The link's target can change with no event in the watched directory: here the directory it
// runs through is swapped for another whose file has long been settled.
TEST_F(KeyFileWatch, LooksUpAKeyFileThatIsASymbolicLink) {
  ASSERT_EQ(mkdir("a", 0755), 0);
  ASSERT_EQ(mkdir("b", 0755), 0);
  write_file("a/k", "first");
  write_file("b/k", "second");
  ASSERT_EQ(unlink("key.pem"), 0);
  ASSERT_EQ(symlink("a/k", "key.pem"), 0);
  let_changes_settle();
  expect_keys({"a/k"}, {"b/k"});

  ASSERT_EQ(std::rename("a", "gone"), 0);
  ASSERT_EQ(std::rename("b", "a"), 0);
  expect_keys({"a/k"}, {"gone/k"});
}

}  // namespace
}  // namespace rp::static_files
