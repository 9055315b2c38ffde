#include "common/fatal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/fault.h"
#include "runtime/sanitizers.h"
#include "runtime/task.h"

namespace qm::common {
namespace {

using namespace std::chrono_literals;

// Date and time, then the label with the pid.
constexpr const char* kFatalPrefix =
    "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[FATAL\\] pid\\[[0-9]+\\] ";

std::string FatalLine(const std::string& textRegex) {
  return std::string(kFatalPrefix) + textRegex + "\n$";
}

class FatalDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

#if !defined(QM_ASAN) && !defined(QM_TSAN)
// The sanitizers' allocators end a failed allocation with a report of
// their own.
char* volatile kept = nullptr;

// An allocation that fails on any task ends the process with one FATAL line
// and code 1, not an exception a task could take for its end.
TEST_F(FatalDeathTest, AnAllocationThatFailsEndsTheProcess) {
  EXPECT_EXIT(
      {
        ExitOnAllocationFailure();
        runtime::Go("hungry", [] { kept = new char[std::size_t{1} << 46]; }).Join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), FatalLine("out of memory: an allocation failed"));
}
#endif

TEST_F(FatalDeathTest, FatallnWritesOneLineAndExitsWithItsCode) {
  EXPECT_EXIT(Fatalln(9, "need to run as root / elevated admin"), testing::ExitedWithCode(9),
              FatalLine("need to run as root / elevated admin"));
  EXPECT_EXIT(Fatalln(3, "api-token flag required."), testing::ExitedWithCode(3),
              FatalLine("api-token flag required\\."));
  // Line form: a blank between every two operands.
  EXPECT_EXIT(Fatalln(4, "bad proxy:", runtime::Error("no scheme"), 7), testing::ExitedWithCode(4),
              FatalLine("bad proxy: no scheme 7"));
}

TEST_F(FatalDeathTest, FatallnKeepsThePidBelowInfoAndIsSilentWhenDisabled) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::kWarn);
        Fatalln(9, "need to run as root / elevated admin");
      },
      testing::ExitedWithCode(9), FatalLine("need to run as root / elevated admin"));
  EXPECT_EXIT(
      {
        log::SetLevel(log::kDisabled);
        Fatalln(9, "need to run as root / elevated admin");
      },
      testing::ExitedWithCode(9), "^$");
}

TEST_F(FatalDeathTest, LogFatalExitsWithOne) {
  EXPECT_EXIT(log::Fatalln("error creating locking directory"), testing::ExitedWithCode(1),
              FatalLine("error creating locking directory"));
}

[[gnu::noinline]] void ThrowOnTheMainTask() { runtime::Panic("assignment to entry in nil map"); }

TEST_F(FatalDeathTest, CatchPanicWritesTheFaultWithItsStackAndExits125) {
  // The stack is the one of the throw, not of the catch.
  EXPECT_EXIT(CatchPanic([] { ThrowOnTheMainTask(); }), testing::ExitedWithCode(125),
              std::string(kFatalPrefix) +
                  "PANIC: assignment to entry in nil map #0 [^\n]*ThrowOnTheMainTask.*\n$");
  // Any exception is a fault; one without a stack of its own gets the main
  // task's.
  EXPECT_EXIT(CatchPanic([] { throw std::out_of_range("vector index"); }),
              testing::ExitedWithCode(125),
              std::string(kFatalPrefix) + "PANIC: vector index #0 .*CatchPanic.*\n$");
}

TEST_F(FatalDeathTest, CatchPanicTellsATaskThatCouldNotStartWithoutAStack) {
  EXPECT_EXIT(CatchPanic([] {
                throw runtime::TaskStartError(
                    "cannot start task \"SampleStats\": resource temporarily unavailable");
              }),
              testing::ExitedWithCode(1),
              FatalLine("cannot start task \"SampleStats\": resource temporarily unavailable"));
}

TEST(CatchPanicTest, DoesNothingWhenMainReturns) {
  int ran = 0;
  CatchPanic([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

// Makes standard error a pipe that is full and never read, so the next
// write to it blocks.
void BlockStandardError() {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string chunk(4096, 'x');
  while (write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
  ASSERT_EQ(dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
}

TEST_F(FatalDeathTest, ExitsAfterFiveSecondsWhenTheLineCannotBeWritten) {
  struct Case {
    int code;
    void (*exit)();
  } cases[] = {
      {9, [] { Fatalln(9, "need to run as root / elevated admin"); }},
      {125, [] { CatchPanic([] { ThrowOnTheMainTask(); }); }},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          alarm(30);  // a guard that fails would hang the child
          auto* clock = new runtime::FakeClock();
          runtime::SetClock(clock);
          BlockStandardError();
          // The exit guard's sleep is the only timer; five fake seconds
          // later it must end the process with the same code.
          runtime::Go("advance", [clock] {
            clock->BlockUntilWaiters(1);
            clock->Advance(5s);
          });
          c.exit();
        },
        testing::ExitedWithCode(c.code), "");
  }
}

}  // namespace
}  // namespace qm::common
