/*
 * Tests OpenRegularFile in a fresh temporary directory per test. The cases cover the mode of a new
 * file with and without the umask, appending to an existing file with blocking mode restored, and
 * refusing existing files that another user owns or that any user may write. Links, FIFOs,
 * sockets, directories and devices are refused with their exact error texts, and whatever lies
 * behind the path is left untouched.
 */
#include "runtime/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace qm::runtime {
namespace {

namespace fs = std::filesystem;

class OpenRegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-files-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so tmpl becomes the new directory's path; a failed
    // ASSERT ends SetUp.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code form never throws, so TearDown stays quiet even when SetUp failed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(OpenRegularFileTest, MakesANewFileWithItsModeAndAppendsToAnOldOne) {
  // A umask of 077 would narrow 0640 to 0600, so finding 0640 afterwards shows that kExact sets
  // the mode after the open.
  const mode_t old = ::umask(077);
  auto fd = OpenRegularFile(Path("log"), O_WRONLY | O_APPEND | O_CREAT, 0640);
  ::umask(old);
  ASSERT_TRUE(fd) << fd.error().Text();
  ASSERT_EQ(::write(*fd, "a\n", 2), 2);
  ::close(*fd);
  EXPECT_EQ(fs::status(Path("log")).permissions(), fs::perms(0640));

  ::chmod(Path("log").c_str(), 0600);
  // The file now exists, so the O_CREAT|O_EXCL attempt gets EEXIST and a plain open follows; the
  // mode stays the 0600 set above, not 0640.
  fd = OpenRegularFile(Path("log"), O_WRONLY | O_APPEND | O_CREAT, 0640);
  ASSERT_TRUE(fd) << fd.error().Text();
  // Opened blocking, as asked.
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(::write(*fd, "b\n", 2), 2);
  ::close(*fd);
  EXPECT_EQ(Read(Path("log")), "a\nb\n");
  EXPECT_EQ(fs::status(Path("log")).permissions(), fs::perms(0600));
}

// With the umask's say the mode asked for is narrowed as for any new file.
TEST_F(OpenRegularFileTest, ANewFileMayTakeTheUmask) {
  // With kLessUmask, 0640 under umask 077 becomes 0640 & ~077 = 0600.
  const mode_t old = ::umask(077);
  auto fd =
      OpenRegularFile(Path("q.csv"), O_RDWR | O_APPEND | O_CREAT, 0640, NewFileMode::kLessUmask);
  ::umask(old);
  ASSERT_TRUE(fd) << fd.error().Text();
  ::close(*fd);
  EXPECT_EQ(fs::status(Path("q.csv")).permissions(), fs::perms(0600));
}

// An existing file that another user could have planted is refused with its
// reason and left as it was; one of root's, or of our own, is taken.
TEST_F(OpenRegularFileTest, RefusesAFileAnotherUserCouldHavePlanted) {
  const uid_t self = ::geteuid();
  // A uid that differs from this process's own.
  const uid_t other = self == 65534 ? 65533 : 65534;
  struct Case {
    std::string name;
    uid_t owner;
    mode_t mode;
    std::string reason;  // "" when taken
  } cases[] = {
      {"own", self, 0600, ""},
      {"own-group-writable", self, 0660, ""},
      {"own-world-writable", self, 0666, "writable by other users (mode 0666)"},
      {"root", 0, 0644, ""},
      {"root-world-writable", 0, 0646, "writable by other users (mode 0646)"},
      {"other", other, 0600,
       "owned by another user (uid " + std::to_string(other) + "), not this one (uid " +
           std::to_string(self) + ") or root"},
      {"other-world-writable", other, 0666,
       "owned by another user (uid " + std::to_string(other) + "), not this one (uid " +
           std::to_string(self) + ") or root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root may chown a file to another owner, so the cases with any other owner, root's
    // included, run only as root.
    if (c.owner != self && self != 0) continue;  // only root can give a file away
    { std::ofstream(Path(c.name)) << "kept\n"; }
    ASSERT_EQ(::chown(Path(c.name).c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(Path(c.name).c_str(), c.mode), 0);
    // Both a creating append and a read-only open are tried, because the ownership and mode checks
    // apply to an existing file whatever the flags.
    for (int flags : {O_WRONLY | O_APPEND | O_CREAT, O_RDONLY}) {
      auto fd = OpenRegularFile(Path(c.name), flags, 0640);
      if (c.reason.empty()) {
        ASSERT_TRUE(fd) << fd.error().Text();
        ::close(*fd);
      } else {
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error().Text(), "open " + Path(c.name) + ": " + c.reason);
      }
    }
    // Refused or taken, the file keeps its contents and its mode.
    EXPECT_EQ(Read(Path(c.name)), "kept\n");
    EXPECT_EQ(fs::status(Path(c.name)).permissions(), fs::perms(c.mode));
  }
}

// Whatever was planted at the path is refused with its reason, and nothing
// behind it is touched or waited on.
TEST_F(OpenRegularFileTest, RefusesLinksAndEveryOtherKindOfFile) {
  { std::ofstream(Path("victim")) << "kept\n"; }
  // O_NOFOLLOW answers ELOOP for the link to an existing file and for the dangling one; with
  // O_CREAT the dangling link must not create its target, as the check on "absent" at the end
  // shows.
  fs::create_symlink(Path("victim"), Path("link"));
  fs::create_symlink(Path("absent"), Path("dangling"));
  // The FIFO has no writer or reader; the non-blocking open keeps the test from hanging, and the
  // error is reported as "not a regular file".
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("dir"));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must fit in sun_path; the zeroed struct keeps the last byte a terminator.
  std::strncpy(sa.sun_path, Path("sock").c_str(), sizeof(sa.sun_path) - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);

  struct Case {
    std::string name;
    int flags;
    std::string reason;
  } cases[] = {
      {"link", O_WRONLY | O_APPEND | O_CREAT, "a symbolic link, not followed"},
      {"link", O_RDONLY, "a symbolic link, not followed"},
      {"dangling", O_WRONLY | O_APPEND | O_CREAT, "a symbolic link, not followed"},
      {"fifo", O_WRONLY | O_APPEND | O_CREAT, "not a regular file"},
      {"fifo", O_RDONLY, "not a regular file"},
      {"sock", O_WRONLY | O_CREAT, "not a regular file"},
      {"dir", O_RDONLY, "not a regular file"},
      {"dir", O_WRONLY | O_CREAT, "Is a directory"},
      {"missing/x", O_WRONLY | O_CREAT, "No such file or directory"},
      {"/dev/full", O_WRONLY | O_APPEND, "not a regular file"},
  };
  for (const Case& c : cases) {
    // Absolute names such as /dev/full are used as they are; other names are placed in the test
    // directory.
    const std::string path = c.name.starts_with("/") ? c.name : Path(c.name);
    SCOPED_TRACE(path);
    auto fd = OpenRegularFile(path, c.flags, 0640);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().Text(), "open " + path + ": " + c.reason);
  }
  ::close(sock);
  EXPECT_EQ(Read(Path("victim")), "kept\n");
  // The dangling link's target was never created.
  EXPECT_FALSE(fs::exists(Path("absent")));
}

}  // namespace
}  // namespace qm::runtime
