/*
 * Tests the rotating log file writer, each test in a fresh temporary directory with the log at
 * a_7.log and a fake clock at kStart. New opens or creates the file at once. Each Write first
 * checks the file: one that is gone or replaced gets reopened. A non-empty file that the write
 * would push past MaxSize is renamed to its UTC minute stamp, plus an index on repeats, and
 * backups beyond MaxBackups are removed. Tests lay out files with Touch and inspect them with
 * Backups and Read.
 */
#include "log/logfile/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "runtime/clock.h"

namespace qm::log::logfile {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// 2024-03-05 14:07:09 UTC.
constexpr std::int64_t kStart = 1709647629;

class LogFileTest : public ::testing::Test {
 protected:
  // Backup stamps are UTC: a local zone off by hours shows it.
  static void SetUpTestSuite() {
    ::setenv("TZ", "XST-5:30", 1);
    ::tzset();
  }
  // A mkdtemp directory per test keeps one test's backups and foreign names away from another's.
  void SetUp() override {
    char tmpl[] = "/tmp/qm_logfile_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "a_7.log").string();
    clock_.Set(runtime::WallTime(seconds(kStart)));
  }
  // Restores owner rights before removing the tree, and errors go to ec so cleanup never fails a
  // test; also called mid-test to start a case over.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  // A failed New is reported with its text but returns null instead of stopping, so callers follow
  // with ASSERT_TRUE.
  std::unique_ptr<logFileWriter> Open(Options opts) {
    auto w = New(path_, opts);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Text());
    return w ? std::move(*w) : nullptr;
  }

  // Names in the directory other than the log itself.
  std::set<std::string> Backups() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n != "a_7.log") out.insert(n);
    }
    return out;
  }

  void Touch(const std::string& name, const std::string& body = "old\n") const {
    std::ofstream(dir_ / name) << body;
  }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string path_;
  runtime::FakeClock clock_;
  runtime::ScopedClock use_{clock_};
};

TEST_F(LogFileTest, NewFileGetsItsModeWhateverTheUmask) {
  // A 077 umask would strip group bits from a new file; it still comes out 0640, and empty because
  // New creates it before any write.
  mode_t old = ::umask(077);
  auto w = Open({});
  ::umask(old);
  ASSERT_TRUE(w);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(LogFileTest, ExistingFileIsAppendedToAndKeepsItsMode) {
  Touch("a_7.log", "first\n");
  ::chmod(path_.c_str(), 0600);
  auto w = Open({});
  ASSERT_TRUE(w);
  auto n = w->Write("second\n");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 7u);
  EXPECT_EQ(Read(path_), "first\nsecond\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The writer keeps an existing file's own mode; only a file it creates gets kFileMode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, RotatesOnlyWhenTheWriteWouldPassTheLimit) {
  struct Case {
    std::size_t line;
    bool rotates;
  };
  // With 990 bytes on disk and a 1000 limit, 10 more reach exactly 1000, which is not past it; 11
  // make 1001 and rotate first.
  for (auto c : {Case{10, false}, Case{11, true}}) {
    SCOPED_TRACE(c.line);
    TearDown();
    SetUp();
    Touch("a_7.log", std::string(990, 'x'));
    auto w = Open({.MaxSize = 1000});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write(std::string(c.line, 'y')).has_value());
    if (c.rotates) {
      // The stamp is kStart's UTC minute; under the suite's zone a local stamp would read hours
      // later.
      EXPECT_EQ(Backups(), std::set<std::string>{"a_7.log.20240305.1407"});
      EXPECT_EQ(Read(dir_ / "a_7.log.20240305.1407"), std::string(990, 'x'));
      EXPECT_EQ(Read(path_), std::string(c.line, 'y'));
    } else {
      EXPECT_TRUE(Backups().empty());
      EXPECT_EQ(fs::file_size(path_), 1000u);
    }
  }
}

TEST_F(LogFileTest, NoLimitMeansNoBackups) {
  // MaxSize 0 turns rotation off, so 200 writes of 100 bytes all land in one 20000-byte file.
  auto w = Open({.MaxSize = 0, .MaxBackups = 1});
  ASSERT_TRUE(w);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(w->Write(std::string(100, 'z')).has_value());
  EXPECT_TRUE(Backups().empty());
  EXPECT_EQ(fs::file_size(path_), 20000u);
}

TEST_F(LogFileTest, OverlongLineIntoAnEmptyFileMakesNoEmptyBackup) {
  Touch("a_7.log.20240301.0000", "keep me\n");
  auto w = Open({.MaxSize = 10, .MaxBackups = 1});
  ASSERT_TRUE(w);
  // The new file is empty, so the 50-byte write goes in unrotated though it passes 10; with no
  // rotation nothing is pruned either.
  ASSERT_TRUE(w->Write(std::string(50, 'q')).has_value());
  EXPECT_EQ(Backups(), std::set<std::string>{"a_7.log.20240301.0000"});
  // The next line rotates the full file as usual.
  ASSERT_TRUE(w->Write("r").has_value());
  // MaxBackups 1 keeps no old backup, so this rotation removes the 0301 one as it adds the one
  // holding the 50 bytes.
  EXPECT_EQ(Backups(), std::set<std::string>{"a_7.log.20240305.1407"});
  EXPECT_EQ(Read(dir_ / "a_7.log.20240305.1407"), std::string(50, 'q'));
}

TEST_F(LogFileTest, RotationsInOneMinuteAreNumbered) {
  auto w = Open({.MaxSize = 5});
  ASSERT_TRUE(w);
  // The first write fills the empty file to 5 and each later one would pass 5, so three rotations
  // give the plain name, then .1 and .2.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w->Write("12345").has_value());
  EXPECT_EQ(Backups(), (std::set<std::string>{"a_7.log.20240305.1407", "a_7.log.20240305.1407.1",
                                              "a_7.log.20240305.1407.2"}));
  // Backups keep the mode the writer gave the file.
  for (const auto& b : Backups()) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / b).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << b;
  }
  // A new minute starts again without an index.
  clock_.Advance(seconds(60));
  // The minute has changed, so the index resets and the backup takes the plain name.
  ASSERT_TRUE(w->Write("12345").has_value());
  EXPECT_TRUE(Backups().contains("a_7.log.20240305.1408"));
}

TEST_F(LogFileTest, NumberingGoesOnFromAnEarlierRun) {
  Touch("a_7.log.20240305.1407");
  Touch("a_7.log.20240305.1407.4");
  Touch("a_7.log", "12345");
  // The newest backup in this minute is .4, so the next takes .5.
  auto w = Open({.MaxSize = 5});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("x").has_value());
  EXPECT_TRUE(Backups().contains("a_7.log.20240305.1407.5"));
  EXPECT_EQ(Read(dir_ / "a_7.log.20240305.1407.5"), "12345");
}

TEST_F(LogFileTest, PrunesToMaxBackups) {
  // Newest first they sort 0305.0900.1, 0305.0900, 0304.1200, 0304.0000, 0303, 0302, 0301;
  // MaxBackups 5 keeps four and adds the new one.
  const std::string old[] = {"20240301.0000", "20240302.0000", "20240303.0000",  "20240304.0000",
                             "20240304.1200", "20240305.0900", "20240305.0900.1"};
  for (const auto& s : old) Touch("a_7.log." + s);
  Touch("a_7.log", "12345");
  auto w = Open({.MaxSize = 5, .MaxBackups = 5});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("x").has_value());
  EXPECT_EQ(Backups(), (std::set<std::string>{"a_7.log.20240304.0000", "a_7.log.20240304.1200",
                                              "a_7.log.20240305.0900", "a_7.log.20240305.0900.1",
                                              "a_7.log.20240305.1407"}));
}

TEST_F(LogFileTest, ZeroMaxBackupsKeepsEverything) {
  for (int d = 1; d <= 9; ++d) Touch("a_7.log.2024020" + std::to_string(d) + ".0000");
  auto w = Open({.MaxSize = 5, .MaxBackups = 0});
  ASSERT_TRUE(w);
  // The first write fills the empty file and the next two rotate: nine old backups plus two new
  // make 11, none removed.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->Write("12345").has_value());
  EXPECT_EQ(Backups().size(), 11u);
}

TEST_F(LogFileTest, IndexComparesAsANumber) {
  Touch("a_7.log.20240305.1407.9");
  Touch("a_7.log.20240305.1407.10");
  Touch("a_7.log", "12345");
  // MaxBackups 2 keeps one old backup beside the new one.
  auto w = Open({.MaxSize = 5, .MaxBackups = 2});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("x").has_value());
  // .9 is the oldest and goes; .10 is the newest, so the new one is .11.
  EXPECT_EQ(Backups(),
            (std::set<std::string>{"a_7.log.20240305.1407.10", "a_7.log.20240305.1407.11"}));
}

TEST_F(LogFileTest, ForeignNamesAreNeverListedOrRemoved) {
  // Each fails the suffix rules: wrong digit counts, a dash for the dot, a bad or empty index,
  // another prefix, or an index beyond 64 bits.
  const std::set<std::string> foreign = {"a_7.log.2024030.1407",
                                         "a_7.log.20240305.140",
                                         "a_7.log.20240305.1407.x",
                                         "a_7.log.20240305-1407",
                                         "a_7.log.old",
                                         "a_7.log.20240305.1407.",
                                         "b_7.log.20240305.1407",
                                         "a_7.log.20240305.14077",
                                         "xa_7.log.20240305.1407",
                                         "a_7.log.20240305.1407.99999999999999999999"};
  for (const auto& n : foreign) Touch(n);
  Touch("a_7.log", "12345");
  // MaxBackups 1 removes every listed old backup, so each foreign name surviving shows it was
  // never listed.
  auto w = Open({.MaxSize = 5, .MaxBackups = 1});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("x").has_value());
  std::set<std::string> want = foreign;
  want.insert("a_7.log.20240305.1407");
  EXPECT_EQ(Backups(), want);
}

TEST_F(LogFileTest, RemovedFileIsRecreatedWithoutRotation) {
  auto w = Open({.MaxSize = 1000, .MaxBackups = 3});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("one\n").has_value());
  // With the open file moved away, the next write opens a new file at the path instead of
  // rotating.
  fs::rename(path_, dir_ / "moved.log");
  ASSERT_TRUE(w->Write("two\n").has_value());
  EXPECT_EQ(Read(path_), "two\n");
  EXPECT_EQ(Read(dir_ / "moved.log"), "one\n");
  EXPECT_EQ(Backups(), std::set<std::string>{"moved.log"});
}

TEST_F(LogFileTest, CloseThenWriteReopens) {
  auto w = Open({});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("a\n").has_value());
  ASSERT_TRUE(w->Close().has_value());
  // Closing an already closed writer succeeds and does nothing.
  ASSERT_TRUE(w->Close().has_value());
  ASSERT_TRUE(w->Write("b\n").has_value());
  EXPECT_EQ(Read(path_), "a\nb\n");
}

TEST_F(LogFileTest, FailedRenameKeepsWritingToTheOldFile) {
  // A newer backup makes the writer pick the plain name of this minute,
  // where a non-empty directory stands: the rename fails.
  Touch("a_7.log.20240305.1500");
  fs::create_directory(dir_ / "a_7.log.20240305.1407");
  Touch("a_7.log.20240305.1407/inside");
  Touch("a_7.log", "12345");
  auto w = Open({.MaxSize = 5});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("x").has_value());
  // The file was reopened in place, so the new byte follows the five already there.
  EXPECT_EQ(Read(path_), "12345x");
}

TEST_F(LogFileTest, UnwritablePlacesAreErrors) {
  Touch("plain");
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {(dir_ / "plain" / "a.log").string(), "Not a directory"},
      {(dir_ / "missing" / "a.log").string(), "No such file or directory"},
      {dir_.string(), "Is a directory"},
      {"/proc/qm_no_such.log", ""},
  };
  for (const auto& c : cases) {
    auto w = New(c.path, {});
    ASSERT_FALSE(w.has_value()) << c.path;
    EXPECT_TRUE(w.error().Text().starts_with("open " + c.path + ": ")) << w.error().Text();
    // An empty expected text matches anywhere, so the /proc case checks only the open prefix.
    EXPECT_NE(w.error().Text().find(c.text), std::string::npos) << w.error().Text();
  }
}

TEST_F(LogFileTest, WriteFailsWhileTheDirectoryIsGoneAndRecoversAfter) {
  fs::path sub = dir_ / "sub";
  fs::create_directory(sub);
  path_ = (sub / "a_7.log").string();
  auto w = Open({});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("one\n").has_value());
  fs::remove_all(sub);
  // The file is gone with its directory, so the writer reopens, and that open fails naming the
  // path.
  auto n = w->Write("two\n");
  ASSERT_FALSE(n.has_value());
  EXPECT_NE(n.error().Text().find("open " + path_), std::string::npos) << n.error().Text();
  fs::create_directory(sub);
  ASSERT_TRUE(w->Write("three\n").has_value());
  // The failed line is not kept; once the directory is back, the next write creates the file
  // afresh.
  EXPECT_EQ(Read(path_), "three\n");
}

// Lines hold text that clients choose: a link planted at the log's path,
// before the start or while the log is open, never sends them elsewhere.
TEST_F(LogFileTest, PlantedLinksAreRefusedAndNeverWrittenThrough) {
  Touch("victim", "kept\n");
  fs::create_symlink(dir_ / "victim", path_);
  // A link present before the start makes New fail, and no writer is made.
  auto refused = New(path_, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "open " + path_ + ": a symbolic link, not followed");

  fs::remove(path_);
  auto w = Open({});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("one\n").has_value());
  fs::rename(path_, dir_ / "moved.log");
  fs::create_symlink(dir_ / "victim", path_);
  // The file was moved and a link now stands at the path: the writer drops the old file and
  // refuses the link, so the target is never written.
  auto n = w->Write("two\n");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "open " + path_ + ": a symbolic link, not followed");
  EXPECT_EQ(Read(dir_ / "victim"), "kept\n");
  EXPECT_EQ(Read(dir_ / "moved.log"), "one\n");
  // Once the link is gone the log goes on in a file of its own.
  fs::remove(path_);
  ASSERT_TRUE(w->Write("three\n").has_value());
  EXPECT_EQ(Read(path_), "three\n");
}

}  // namespace
}  // namespace qm::log::logfile
