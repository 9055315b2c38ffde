#include "robustly/robustly.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/exit.h"
#include "runtime/fault.h"
#include "runtime/task.h"

namespace qm::robustly {
namespace {

using namespace std::chrono_literals;
using runtime::Duration;

const runtime::WallTime kStart = runtime::WallTime(std::chrono::seconds(1'700'000'000));

// The agent's options: "robust-rate" 1.0 and "robust-timeout" 5 s.
RunOptions AgentOptions(std::vector<std::string>* reports = nullptr) {
  RunOptions o;
  o.RateLimit = 1.0;
  o.Timeout = 5s;
  o.PrintStack = reports != nullptr;
  if (reports) o.Logger = [reports](const std::string& s) { reports->push_back(s); };
  return o;
}

// The gaps before each fault, on a fake clock; the run after the last gap
// returns. Gives the faults counted, or the exit code when Run gave up, and
// how many runs there were.
struct Outcome {
  int64_t faults = -1;
  int exitCode = -1;
  size_t runs = 0;
  std::string stderrText;
};

Outcome RunWithGaps(const std::vector<Duration>& gaps, const RunOptions* o, bool realExit = false) {
  runtime::FakeClock clock(kStart);
  runtime::ScopedClock scoped(clock);
  std::optional<runtime::ScopedExitHandler> exits;
  if (!realExit) {
    exits.emplace();
    testing::internal::CaptureStderr();
  }
  Outcome out;
  try {
    out.faults = robustly::Run(
        [&] {
          if (out.runs == gaps.size()) return;
          clock.Advance(gaps[out.runs++]);
          runtime::Panic("boom");
        },
        o);
  } catch (const runtime::ExitCalled& e) {
    out.exitCode = e.Code();
  }
  if (!realExit) out.stderrText = testing::internal::GetCapturedStderr();
  return out;
}

std::vector<Duration> Gaps(std::initializer_list<std::pair<int, Duration>> runs) {
  std::vector<Duration> out;
  for (auto [n, d] : runs) out.insert(out.end(), n, d);
  return out;
}

TEST(RunTest, RateRules) {
  RunOptions agent = AgentOptions();
  // Timeout 1 s: age 1, so after the warm-up the average is the last rate.
  RunOptions quick;
  quick.Timeout = 1s;
  RunOptions quickHalf = quick;
  quickHalf.RateLimit = 0.5;
  struct Case {
    const char* name;
    const RunOptions* options;
    std::vector<Duration> gaps;
    int64_t faults;  // when it returns
    int exitCode;    // when it gives up
    size_t runs;     // faults before giving up, or all of them
  } cases[] = {
      {"never faults", &agent, {}, 0, -1, 0},
      {"three faults", &agent, Gaps({{3, 1ms}}), 3, -1, 3},
      // Above the limit from the 11th fault (1.1 s) on; 5 s later is the 61st.
      {"agent, 100 ms apart", &agent, Gaps({{100, 100ms}}), -1, 2, 61},
      {"agent, 2 s apart", &agent, Gaps({{300, 2s}}), 300, -1, 300},
      // The first eleven never give up, however fast.
      {"agent, eleven at once", &agent, Gaps({{11, 1ns}}), 11, -1, 11},
      // Without the warm-up the second fault would give up.
      {"warm-up", &quickHalf, Gaps({{30, 1s}}), -1, 2, 12},
      // A fault at the same instant leaves the flags alone: the average
      // stays below the limit and nothing gives up.
      {"elapsed 0", &agent, Gaps({{11, 2s}, {1, 0s}, {20, 2s}}), 32, -1, 32},
      // The 16th fault (1 per second) drops to the limit; the window starts
      // again at the 17th (2.6 s), so the 27th (3.6 s) gives up, not the 17th.
      {"window restarts", &quick, Gaps({{15, 100ms}, {1, 1s}, {20, 100ms}}), -1, 2, 27},
      // No options: 1.0 per second, 1 s.
      {"no options", nullptr, Gaps({{100, 100ms}}), -1, 2, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = RunWithGaps(c.gaps, c.options);
    EXPECT_EQ(got.faults, c.faults);
    EXPECT_EQ(got.exitCode, c.exitCode);
    EXPECT_EQ(got.runs, c.runs);
    if (c.exitCode == 2) {
      EXPECT_TRUE(
          got.stderrText.starts_with(runtime::Format("giving up after %d errors at ", c.runs)))
          << got.stderrText;
    } else {
      EXPECT_EQ(got.stderrText, "");
    }
  }
}

[[gnu::noinline]] void ThrowFromDeepInside() { runtime::Panic("index out of range"); }

TEST(RunTest, ReportsEachFaultWithTheStackOfItsThrow) {
  std::vector<std::string> reports;
  RunOptions o = AgentOptions(&reports);
  int runs = 0;
  EXPECT_EQ(robustly::Run(
                [&] {
                  ++runs;
                  if (runs == 1) ThrowFromDeepInside();
                  if (runs == 2) (void)std::vector<int>{}.at(3);
                  if (runs == 3) throw 42;
                },
                &o),
            3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(reports[0].starts_with("[robustly] index out of range\n#0 ")) << reports[0];
  EXPECT_NE(reports[0].find("ThrowFromDeepInside"), std::string::npos) << reports[0];
  EXPECT_TRUE(reports[1].starts_with("[robustly] vector::_M_range_check")) << reports[1];
  EXPECT_TRUE(reports[2].starts_with("[robustly] unknown exception\n#0 ")) << reports[2];
  // Without PrintStack nothing is reported.
  o.PrintStack = false;
  runs = 0;
  EXPECT_EQ(robustly::Run(
                [&] {
                  if (++runs == 1) throw std::runtime_error("x");
                },
                &o),
            1);
  EXPECT_EQ(reports.size(), 3u);
}

TEST(RunTest, RetryDelayPausesOnTheClock) {
  runtime::FakeClock clock(kStart);
  runtime::ScopedClock scoped(clock);
  RunOptions o = AgentOptions();
  o.RetryDelay = 3s;
  std::vector<runtime::SteadyTime> starts;
  auto advancer = runtime::Go("advancer", [&] {
    clock.BlockUntilWaiters(1);
    clock.Advance(3s);
  });
  EXPECT_EQ(robustly::Run(
                [&] {
                  starts.push_back(clock.Steady());
                  if (starts.size() == 1) throw std::runtime_error("once");
                },
                &o),
            1);
  advancer.Join();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1] - starts[0], 3s);
}

TEST(RunTest, AnExitIsNoFault) {
  runtime::ScopedExitHandler exits;
  int runs = 0;
  RunOptions o = AgentOptions();
  try {
    robustly::Run(
        [&] {
          ++runs;
          runtime::Exit(3);
        },
        &o);
    FAIL() << "Run returned";
  } catch (const runtime::ExitCalled& e) {
    EXPECT_EQ(e.Code(), 3);
  }
  EXPECT_EQ(runs, 1);
}

TEST(RunDeathTest, GivingUpWritesOneLineAndExits2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RunOptions o = AgentOptions();
        RunWithGaps(Gaps({{100, 100ms}}), &o, true);
      },
      testing::ExitedWithCode(2),
      // Nothing but the line; the time is local.
      "^giving up after 61 errors at 10.00/sec since 2023-11-1[45] [0-9:.]+ [-+][0-9]{4} "
      "[^ ]+\n$");
}

// Standard error a full pipe that nobody reads: the line cannot be written,
// and the process still ends with code 2, within the exit's bound.
TEST(RunDeathTest, GivingUpEndsEvenWhenItsLineCannotBeWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(2);  // a give-up that hangs dies of SIGALRM instead
        int fds[2];
        if (pipe(fds) != 0 || fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) std::abort();
        const std::string chunk(4096, 'x');
        while (write(fds[1], chunk.data(), chunk.size()) > 0) {
        }
        if (errno != EAGAIN || fcntl(fds[1], F_SETFL, 0) != 0) std::abort();
        if (dup2(fds[1], STDERR_FILENO) != STDERR_FILENO) std::abort();
        RunOptions o = AgentOptions();
        o.Timeout = 0s;
        robustly::Run([] { runtime::Panic("boom"); }, &o);
        std::abort();
      },
      testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace qm::robustly
