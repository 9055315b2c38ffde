/*
 * Exercises the line logger through a fixture that pins the clock, time zone, level and
 * destination. Each test starts with a fake clock at kStart, level 4 and an in-memory writer. It
 * calls the free logging functions or a Logger and compares the exact text: kStamp, the level tag,
 * the pid prefix from level 4 up, then the message. Later tests swap the destination for a log
 * file, a refusing writer or a flush counter. Some install an exit trap, so fatal calls throw
 * instead of ending the process.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/exit.h"
#include "runtime/task.h"

namespace qm::log {
namespace {

using std::chrono::seconds;

// 2024-03-05 14:07:09 UTC; the tests run at UTC+5:30, so lines read 19:37:09.
constexpr std::int64_t kStart = 1709647629;
// The trailing space is part of it: each expected line is this stamp followed directly by the
// level tag or, at the source level, by the file and line.
const std::string kStamp = "2024/03/05 19:37:09 ";

// Counts how often it is formatted.
struct Costly {
  // Points at a counter the test owns, so the test can read the count wherever String ends up
  // running.
  int* calls;
  // Each formatting bumps the counter; a call that never formats its argument leaves it at zero.
  std::string String() const {
    ++*calls;
    return "costly";
  }
};

class LogTest : public ::testing::Test {
 protected:
  // Runs once before any test; tzset applies the new TZ so local-time stamps come out as kStamp
  // whatever zone the machine has.
  static void SetUpTestSuite() {
    ::setenv("TZ", "XST-5:30", 1);
    ::tzset();
  }
  // Every test starts at kStart, so each stamp is kStamp, and at level 4, which writes INFO and
  // above with the pid prefix.
  void SetUp() override {
    clock_.Set(runtime::WallTime(seconds(kStart)));
    SetLevel(4);
  }
  // Puts back the level a test may have changed, as SetUp does, so no test's level carries into
  // the next.
  void TearDown() override { SetLevel(4); }

  // Lines come back without their newlines, which is how the comparisons below spell them.
  std::vector<std::string> Lines() const { return out_->Lines(); }
  // The prefix lines carry at level 4 and above; the LineFormats cases show it left out below
  // INFO.
  static std::string Pid() { return "pid[" + std::to_string(::getpid()) + "] "; }

  // Declared before useClock_ so the clock exists when the scope takes it and outlives that scope;
  // out_ and useOut_ keep the same order.
  runtime::FakeClock clock_;
  runtime::ScopedClock useClock_{clock_};
  std::shared_ptr<MemoryWriter> out_ = std::make_shared<MemoryWriter>();
  ScopedOutput useOut_{out_};
};

TEST_F(LogTest, LineFormats) {
  struct Case {
    std::int64_t level;
    std::function<void()> call;
    std::string want;
  };
  // Print spaces only between two adjacent operands that are both non-strings: in a,1,2,b,c,3.5,d
  // only 1 and 2 qualify, giving a1 2bc3.5d, while Println spaces every pair.
  const Case cases[] = {
      {4, [] { Printf("hello %s %d", "x", 5); }, "[INFO] " + Pid() + "hello x 5"},
      {4, [] { Warnf("disk %q", "C:"); }, "[WARN] " + Pid() + "disk \"C:\""},
      // Below INFO the pid part goes, whatever the line's own level.
      {3, [] { Warnf("disk %q", "C:"); }, "[WARN] disk \"C:\""},
      {2, [] { Writef(kError, "send failed: %v", runtime::Error("EOF")); },
       "[ERROR] send failed: EOF"},
      {5, [] { Writeln(kVerbose, "a", 1); }, "[VERBOSE] " + Pid() + "a 1"},
      {6, [] { Debugf("id %016x", 0xabcULL); }, "[DEBUG] " + Pid() + "id 0000000000000abc"},
      {6, [] { Debugln("x", 2.5, true); }, "[DEBUG] " + Pid() + "x 2.5 true"},
      {4, [] { Print("a", 1, 2, "b", "c", 3.5, std::string("d")); },
       "[INFO] " + Pid() + "a1 2bc3.5d"},
      {4, [] { Println("a", 1, 2, "b"); }, "[INFO] " + Pid() + "a 1 2 b"},
      {3, [] { Warn(1, 2, "x", 3); }, "[WARN] 1 2x3"},
      {3, [] { Warnln(); }, "[WARN] "},
      // A text that ends its own line gets no second newline.
      {4, [] { Printf("done\n"); }, "[INFO] " + Pid() + "done"},
      {4, [] { Logger{}.Warnf("api said %d", 503); }, "[WARN] " + Pid() + "api said 503"},
      {4, [] { Logger{}.Println("x", "y"); }, "[INFO] " + Pid() + "x y"},
  };
  for (const auto& c : cases) {
    // Cleared per case so the comparison sees exactly one line with its stamp and newline; the
    // streamed want labels a failing case.
    out_->Clear();
    SetLevel(c.level);
    c.call();
    EXPECT_EQ(out_->Text(), kStamp + c.want + "\n") << c.want;
  }
}

// A function writes one line exactly when the level is at or above its threshold: DEBUG 6, VERBOSE
// 5, INFO 4, WARN 3, ERROR 2, FATAL 1.
TEST_F(LogTest, EachFunctionIsWrittenFromItsLevelOn) {
  struct Fn {
    const char* name;
    std::int64_t threshold;
    std::function<void()> call;
  };
  // Writef with kFatal must only write and return, since no exit trap is installed in this test.
  const Fn fns[] = {
      {"Debugf", 6, [] { Debugf("x"); }},
      {"Debugln", 6, [] { Debugln("x"); }},
      {"Warn", 3, [] { Warn("x"); }},
      {"Warnf", 3, [] { Warnf("x"); }},
      {"Warnln", 3, [] { Warnln("x"); }},
      {"Print", 4, [] { Print("x"); }},
      {"Printf", 4, [] { Printf("x"); }},
      {"Println", 4, [] { Println("x"); }},
      {"Writef2", 2, [] { Writef(kError, "x"); }},
      {"Writeln5", 5, [] { Writeln(kVerbose, "x"); }},
      {"Writef1", 1, [] { Writef(kFatal, "x"); }},
  };
  // Levels 0 through 6 against all eleven functions make 77 checks; nothing is written at 0,
  // everything at 6.
  for (std::int64_t level = 0; level <= 6; ++level) {
    for (const auto& f : fns) {
      out_->Clear();
      SetLevel(level);
      f.call();
      EXPECT_EQ(Lines().size(), level >= f.threshold ? 1u : 0u) << f.name << " at " << level;
    }
  }
}

TEST_F(LogTest, FilteredLinesFormatNothing) {
  int calls = 0;
  Costly c{&calls};
  // At 3 only WARN and above pass, so the five calls below are filtered and must never call
  // String; Warnf then formats once.
  SetLevel(3);
  Debugf("%v", c);
  Debugln(c);
  Printf("%v", c);
  Println(c);
  Writef(kVerbose, "%v", c);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(out_->Text().empty());
  Warnf("%v", c);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Enabled(kInfo));
  EXPECT_TRUE(Enabled(kWarn));
}

TEST_F(LogTest, SetLevelClampsAndHandlesSource) {
  // Nine is reported as kDebug, yet it turns the file and line prefix on, as the next expectation
  // shows.
  SetLevel(9);
  EXPECT_EQ(GetLevel(), kDebug);
  // Taken one line ahead so it names the Printf line the prefix reports.
  int line = __LINE__ + 1;
  Printf("where");
  EXPECT_EQ(out_->Text(),
            kStamp + "log_test.cc:" + std::to_string(line) + ": [INFO] " + Pid() + "where\n");

  // A negative level clamps to kDisabled, under which even a FATAL-level Writef writes nothing.
  SetLevel(-3);
  EXPECT_EQ(GetLevel(), kDisabled);
  out_->Clear();
  Writef(kFatal, "x");
  Printf("x");
  EXPECT_TRUE(out_->Text().empty());

  // Storing the stored level again turns the source location off.
  SetLevel(7);
  SetLevel(GetLevel());
  EXPECT_EQ(GetLevel(), kDebug);
  out_->Clear();
  Debugf("plain");
  EXPECT_EQ(out_->Text(), kStamp + "[DEBUG] " + Pid() + "plain\n");
}

TEST_F(LogTest, SourceLevelMarksLinesOfEveryForm) {
  // Turns exits into ExitCalled so the fatal calls below hand control back to the test.
  runtime::ScopedExitHandler trap;
  // Each push_back records the line of the call just above it, which that call's prefix must name.
  SetLevel(7);
  std::vector<int> at;
  Print("a", 1);
  at.push_back(__LINE__ - 1);
  Warn();
  at.push_back(__LINE__ - 1);
  Warnln("b", 2);
  at.push_back(__LINE__ - 1);
  Debugln("c");
  at.push_back(__LINE__ - 1);
  Writeln(kVerbose);
  at.push_back(__LINE__ - 1);
  Logger{}.Println("d", 3);
  at.push_back(__LINE__ - 1);
  EXPECT_THROW(Fatalln("e"), runtime::ExitCalled);
  at.push_back(__LINE__ - 1);
  EXPECT_THROW(Logger{}.Fatal(), runtime::ExitCalled);
  at.push_back(__LINE__ - 1);

  const std::string where = kStamp + "log_test.cc:";
  const std::string want[] = {
      "[INFO] " + Pid() + "a1", "[WARN] " + Pid(),    "[WARN] " + Pid() + "b 2",
      "[DEBUG] " + Pid() + "c", "[VERBOSE] " + Pid(), "[INFO] " + Pid() + "d 3",
      "[FATAL] " + Pid() + "e", "[FATAL] " + Pid(),
  };
  auto lines = Lines();
  // ASSERT stops the test on a missing or extra line before the loop can index past either vector.
  ASSERT_EQ(lines.size(), at.size());
  for (std::size_t i = 0; i < at.size(); ++i) {
    EXPECT_EQ(lines[i], where + std::to_string(at[i]) + ": " + want[i]);
  }
}

TEST_F(LogTest, LevelNames) {
  const char* names[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                         "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  // Indices 0 to 7 name the levels in order; 8 lies past the last and gives an empty name.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(LogLevel(i).String(), names[i]);
  EXPECT_EQ(LogLevel(8).String(), "");
  // %v and %s print a level by name while %d prints its number, so kWarn reads 3.
  EXPECT_EQ(runtime::Format("%v %s %d", kWarn, kDebug, kWarn), "WARN DEBUG 3");
}

TEST_F(LogTest, FatalExitsWithOneEvenWhenDisabled) {
  runtime::ScopedExitHandler trap;
  // At level 0 the line is dropped but the exit still happens with code 1; at level 4 the line is
  // written first.
  for (std::int64_t level : {0, 4}) {
    out_->Clear();
    SetLevel(level);
    try {
      Fatalf("cannot go on: %s", "reason");
      // Reached only if Fatalf returned instead of exiting.
      FAIL() << "Fatalf returned";
    } catch (const runtime::ExitCalled& e) {
      EXPECT_EQ(e.Code(), 1);
    }
    if (level == 0) {
      EXPECT_TRUE(out_->Text().empty());
    } else {
      EXPECT_EQ(out_->Text(), kStamp + "[FATAL] " + Pid() + "cannot go on: reason\n");
    }
  }
  EXPECT_THROW(Fatal("x"), runtime::ExitCalled);
  EXPECT_THROW(Fatalln("x"), runtime::ExitCalled);
  EXPECT_THROW(Logger{}.Fatalf("x"), runtime::ExitCalled);
}

struct FlushCounter : MemoryWriter {
  int flushes = 0;
  void Flush() override { ++flushes; }
};

TEST_F(LogTest, ExitFlushesTheWriter) {
  auto w = std::make_shared<FlushCounter>();
  // Declared before the trap, so the counter stays the destination until after the trap is undone.
  ScopedOutput use(w);
  runtime::ScopedExitHandler trap;
  EXPECT_THROW(runtime::Exit(3), runtime::ExitCalled);
  EXPECT_EQ(w->flushes, 1);
}

TEST_F(LogTest, UseLogfileAndItsFailures) {
  char tmpl[] = "/tmp/qm_log_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);

  // A destination that cannot be opened is an error and the old one stays.
  std::ofstream(dir / "plain") << "x";
  // The path runs through a regular file, so the open fails with ENOTDIR and lines keep reaching
  // the test writer.
  auto bad = UseLogfile((dir / "plain" / "a.log").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "open " + (dir / "plain" / "a.log").string() + ": Not a directory");
  Println("still here");
  EXPECT_EQ(Lines().size(), 1u);

  auto syslog = UseSyslog("qm_7");
  ASSERT_FALSE(syslog.has_value());
  EXPECT_EQ(syslog.error().Text(), "syslog unsupported");

  const std::string path = (dir / "qm_7.log").string();
  logfile::Options opts{.MaxSize = 1000000, .MaxBackups = 5};
  ASSERT_TRUE(UseLogfile(path, &opts).has_value());
  // Still level 4, so this line has the pid prefix; the next one, after SetLevel(3), has none.
  Warnf("to the file %d", 1);
  SetLevel(3);
  Warnln("and", 2);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), kStamp + "[WARN] " + Pid() + "to the file 1\n" + kStamp + "[WARN] and 2\n");
  EXPECT_EQ(Lines().size(), 1u);  // nothing more reached the old writer

  // Puts the in-memory writer back before the directory holding the log file is removed.
  SetOutput(out_);
  std::filesystem::remove_all(dir);
}

// Text from the wire (a client's key at DEBUG, say) cannot start a line of
// its own or send terminal controls; valid UTF-8 stays readable.
TEST_F(LogTest, ControlBytesInTheTextAreEscaped) {
  SetLevel(6);
  // The explicit length keeps the trailing NUL, where a C string would end; unescaped CR and LF
  // would let this text forge a second stamped line.
  Debugf("request %s",
         std::string_view("GET k\r\n2024/03/05 19:37:09 [FATAL] forged\x1b[2J\0", 46));
  Println("caf\xc3\xa9", "\xff", "tab\tx");
  Printf("ends with its own newline\n");
  // Only one trailing newline counts as the line's end; the second is escaped and stays in the
  // text.
  Printf("two\n\n");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         kStamp + "[DEBUG] " + Pid() +
                             "request GET k\\r\\n2024/03/05 19:37:09 [FATAL] forged\\x1b[2J\\x00",
                         kStamp + "[INFO] " + Pid() + "caf\xc3\xa9 \\xff tab\\tx",
                         kStamp + "[INFO] " + Pid() + "ends with its own newline",
                         kStamp + "[INFO] " + Pid() + "two\\n",
                     }));
}

// Refuses lines while `refusing` is set, as a log file on a full disk does.
struct RefusingWriter : Writer {
  // While refusing, each line fails and is not kept; otherwise the line is appended and reported
  // written in full.
  runtime::Result<std::size_t> Write(std::string_view line) override {
    if (refusing) return runtime::Fail("write /logs/qm_7.log: No space left on device");
    kept += line;
    return line.size();
  }
  bool refusing = false;
  std::string kept;
};

TEST_F(LogTest, ARefusingDestinationIsToldOncePerSpellOnStandardError) {
  auto w = std::make_shared<RefusingWriter>();
  ScopedOutput use(w);
  // Two spells show the notice resets after recovery: each refusing spell gives one stderr line,
  // not one per lost line.
  for (int spell = 1; spell <= 2; ++spell) {
    SCOPED_TRACE(spell);
    w->kept.clear();
    w->refusing = true;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) Printf("lost %d", i);
    Warnf("lost too");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Told at every level, with the pid.
    EXPECT_EQ(err, kStamp + "[WARN] " + Pid() +
                       "log: write /logs/qm_7.log: No space left on device; lines are dropped "
                       "until the log takes writes again\n");
    w->refusing = false;
    // The first accepted line lands before the recovery notice, which counts this spell's four
    // losses: three Printf lines and one Warnf.
    Println("back");
    Println("again");
    EXPECT_EQ(w->kept, kStamp + "[INFO] " + Pid() + "back\n" + kStamp + "[WARN] " + Pid() +
                           "log: writing again; lines dropped: 4\n" + kStamp + "[INFO] " + Pid() +
                           "again\n");
  }
}

// Four tasks write 300 lines each at once; lines may interleave between tasks but must each arrive
// whole and in per-task order.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
  constexpr int kTasks = 4, kLines = 300;
  std::vector<runtime::Task> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(runtime::Go("logger" + std::to_string(t), [t] {
      for (int i = 0; i < kLines; ++i) Printf("task %d line %d %s", t, i, std::string(64, 'a' + t));
    }));
  }
  for (auto& t : tasks) t.Join();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTasks * kLines));
  // Next index expected from each task; matching it proves no line of that task was lost, doubled
  // or reordered.
  std::vector<int> next(kTasks, 0);
  for (const auto& l : lines) {
    int t = -1, i = -1;
    const std::string prefix = kStamp + "[INFO] " + Pid() + "task ";
    ASSERT_TRUE(l.starts_with(prefix)) << l;
    ASSERT_EQ(std::sscanf(l.c_str() + prefix.size(), "%d line %d", &t, &i), 2) << l;
    ASSERT_TRUE(t >= 0 && t < kTasks) << l;
    EXPECT_EQ(i, next[t]++) << l;
    // Each task's 64-letter tail differs, so a line cut short or spliced with another task's text
    // fails here.
    EXPECT_TRUE(l.ends_with(" " + std::string(64, 'a' + t))) << l;
  }
}

}  // namespace
}  // namespace qm::log
