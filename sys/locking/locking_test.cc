/*
 * Exercises the single-instance lock on a fresh directory under /tmp. The tests check the
 * permissions made, refusal of a second holder, the exit code and lines of LockProcessOrExit,
 * unsigned host ids in the name, refusal of planted links, pipes and world-writable files without
 * touching them, and a fatal exit when the directory cannot be made.
 */
#include "sys/locking/locking.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qm::sys::locking {
namespace {

namespace fs = std::filesystem;

class LockingTest : public testing::Test {
 protected:
  void SetUp() override {
    // Forked children: the second instance must meet the lock this process
    // holds in this very directory (a re-executed child would make its own).
    GTEST_FLAG_SET(death_test_style, "fast");
    // mkdtemp fills in the X's and creates the directory. The lock directory lies three levels
    // below it, so LockProcess must make the parents.
    char tmpl[] = "/tmp/qm-lock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    dir = root + "/var/lock/quillmoor";
  }
  void TearDown() override { fs::remove_all(root); }

  std::string root, dir;
};

TEST_F(LockingTest, OneInstancePerHostId) {
  // A fixed umask of 022 keeps a stricter caller's mask from changing the 0755 and 0400 checked
  // below.
  const mode_t old = umask(022);
  const std::string name = LockName("qm-redis-query", 7);
  EXPECT_EQ(name, "qm-redis-query_7");
  ASSERT_TRUE(LockProcess(dir, name));
  umask(old);
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir + "/" + name).permissions(), fs::perms(0400));

  // A second holder, in this process or another, is refused.
  auto again = LockProcess(dir, name);
  // The first descriptor is kept open, so even this process is refused.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "Cannot lock file");
  // Lock refusal is errCannotLock, so only the usual line appears, without a "lock:" line. Under
  // host id 8 the child locks its own file, exits 0 and writes nothing.
  EXPECT_EXIT(LockProcessOrExit(dir, name), testing::ExitedWithCode(5),
              "^another instance appears to be running\n$");
  // Another host id locks its own file.
  EXPECT_EXIT(
      {
        LockProcessOrExit(dir, LockName("qm-redis-query", 8));
        _exit(0);
      },
      testing::ExitedWithCode(0), "^$");
}

TEST(LockNameTest, HostIdIsUnsigned) {
  EXPECT_EQ(LockName("qm-redis-query", 0), "qm-redis-query_0");
  // Values above the signed range print as unsigned, for example 2^63 = 9223372036854775808.
  EXPECT_EQ(LockName("qm-redis-query", uint64_t{1} << 63), "qm-redis-query_9223372036854775808");
  EXPECT_EQ(LockName("qm-redis-query", UINT64_MAX), "qm-redis-query_18446744073709551615");
}

// What another user planted where the lock goes is refused with its reason
// before the usual line, and left alone.
TEST_F(LockingTest, APlantedFileIsRefusedAndLeftAlone) {
  // Four planted entries: a link to a file with content, a dangling link, a pipe, and an empty
  // file made writable by all.
  fs::create_directories(dir);
  const std::string elsewhere = root + "/precious";
  const std::string missing = root + "/never-made";
  { std::ofstream(elsewhere) << "keep me"; }
  fs::create_symlink(elsewhere, dir + "/qm-redis-query_1");
  fs::create_symlink(missing, dir + "/qm-redis-query_2");
  ASSERT_EQ(mkfifo((dir + "/qm-redis-query_3").c_str(), 0600), 0);
  { std::ofstream(dir + "/qm-redis-query_4") << ""; }
  ASSERT_EQ(::chmod((dir + "/qm-redis-query_4").c_str(), 0666), 0);
  // The reasons are matched as regular expressions, hence the escaped parentheses.
  const std::pair<int, std::string> cases[] = {
      {1, "a symbolic link, not followed"},
      {2, "a symbolic link, not followed"},
      {3, "not a regular file"},
      {4, "writable by other users \\(mode 0666\\)"},
  };
  for (const auto& [host, reason] : cases) {
    SCOPED_TRACE(host);
    const std::string name = LockName("qm-redis-query", host);
    EXPECT_FALSE(LockProcess(dir, name));
    // The open error comes first, after "lock: open <path>: ", then the usual line.
    EXPECT_EXIT(LockProcessOrExit(dir, name), testing::ExitedWithCode(5),
                "^lock: open " + dir + "/" + name + ": " + reason +
                    "\nanother instance appears to be running\n$");
  }
  // The link's target was not truncated, and the dangling link did not create its target.
  std::ifstream in(elsewhere);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "keep me");
  EXPECT_FALSE(fs::exists(missing));
}

// A regular file stands where a parent directory must go. The reported mkdir error names that
// file, not the deeper path, and Fatalf ends the process with code 1.
TEST_F(LockingTest, ADirectoryThatCannotBeMadeIsFatal) {
  { std::ofstream(root + "/file") << ""; }
  EXPECT_EXIT((void)LockProcess(root + "/file/sub", "x"), testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] error creating locking directory \\(" + root +
                  "/file/sub\\): mkdir " + root + "/file: not a directory\n$");
}

}  // namespace
}  // namespace qm::sys::locking
