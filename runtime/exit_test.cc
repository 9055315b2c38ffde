#include "runtime/exit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/lane.h"
#include "runtime/task.h"

namespace qm::runtime {
namespace {

TEST(ExitTest, RunsFlushersInOrderThenTheHandler) {
  std::vector<std::string> seen;
  const int a = AddExitFlusher([&] { seen.push_back("a"); });
  const int b = AddExitFlusher([&] { throw std::runtime_error("flush failed"); });
  const int c = AddExitFlusher([&] { seen.push_back("c"); });
  {
    ScopedExitHandler guard;
    try {
      Exit(3);
      FAIL() << "Exit returned";
    } catch (const ExitCalled& e) {
      EXPECT_EQ(e.Code(), 3);
      EXPECT_STREQ(e.what(), "exit 3");
    }
  }
  // A failing flusher does not stop the others.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
  RemoveExitFlusher(a);
  RemoveExitFlusher(b);
  {
    ScopedExitHandler guard;
    EXPECT_THROW(Exit(0), ExitCalled);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c", "c"}));
  RemoveExitFlusher(c);
}

TEST(ExitTest, ScopedHandlersNestAndRestore) {
  ScopedExitHandler outer;
  {
    int got = -1;
    ScopedExitHandler inner([&](int code) {
      got = code;
      throw 42;
    });
    EXPECT_THROW(Exit(9), int);
    EXPECT_EQ(got, 9);
  }
  EXPECT_THROW(Exit(5), ExitCalled);
}

TEST(ExitTest, FlusherThatExitsDoesNotRecurse) {
  ScopedExitHandler guard;
  int runs = 0;
  const int id = AddExitFlusher([&] {
    ++runs;
    Exit(1);
  });
  try {
    Exit(2);
  } catch (const ExitCalled& e) {
    // The flusher's own Exit went straight to the handler.
    EXPECT_EQ(e.Code(), 1);
  }
  EXPECT_EQ(runs, 1);
  RemoveExitFlusher(id);
}

TEST(ExitTest, ExitFromAnotherTaskDuringTheFlushSkipsTheFlushers) {
  // As the forced exit of a stuck shutdown does: it must not wait on the
  // flushers that are still running.
  std::atomic<int> runs{0};
  std::atomic<int> other_code{-1};
  ScopedExitHandler guard([&](int code) {
    if (code == 6) other_code = code;
    throw ExitCalled(code);
  });
  auto reporter = SetTaskFaultReporter([](const TaskInfo&, std::exception_ptr) {});
  const int id = AddExitFlusher([&] {
    ++runs;
    Go("exit-in-flush", [] { Exit(6); }).Join();
  });
  EXPECT_THROW(Exit(2), ExitCalled);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(other_code, 6);
  RemoveExitFlusher(id);
  SetTaskFaultReporter(std::move(reporter));
}

TEST(ExitTest, BoundedExitEndsOnceWhetherOrNotItsLineReturns) {
  FakeClock clock;
  ScopedClock use(clock);
  std::mutex mu;
  std::vector<int> codes;
  ScopedExitHandler guard([&](int code) {
    {
      std::lock_guard lock(mu);
      codes.push_back(code);
    }
    throw ExitCalled(code);
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return codes.size();
  };
  // The line returns: the exit happens at once, and its guard, disarmed,
  // never ends the process a second time.
  EXPECT_THROW(ExitWithin(3, std::chrono::seconds(1), [] {}), ExitCalled);
  clock.Advance(std::chrono::seconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count(), 1u);
  // The line never returns: the guard ends the process once the bound has passed.
  // The disarmed guard's task is gone first, so the clock's one waiter below
  // is the second guard's sleep, not a timer the first still holds.
  ASSERT_TRUE(PollFor(std::chrono::seconds(30), std::chrono::milliseconds(1), [] {
    for (const TaskInfo& t : Tasks()) {
      if (t.name == "exit-guard" && t.state == TaskState::kRunning) return false;
    }
    return true;
  }));
  Done release;
  auto reporter = SetTaskFaultReporter([](const TaskInfo&, std::exception_ptr) {});
  Task t =
      Go("stuck-exit", [&] { ExitWithin(4, std::chrono::seconds(1), [&] { release.Wait(); }); });
  clock.BlockUntilWaiters(1);
  clock.Advance(std::chrono::milliseconds(999));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  for (int i = 0; i < 1000 && count() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(codes, (std::vector<int>{3, 4}));
  }
  release.Close();
  t.Join();
  SetTaskFaultReporter(std::move(reporter));
}

TEST(ExitDeathTest, DefaultEndsTheProcessWithTheCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        AddExitFlusher([] {
          std::fputs("flushed\n", stderr);
          std::fflush(stderr);
        });
        Exit(7);
      },
      testing::ExitedWithCode(7), "flushed");
  // A handler that returns is still followed by the exit.
  EXPECT_EXIT(
      {
        SetExitHandler([](int) {});
        Exit(4);
      },
      testing::ExitedWithCode(4), "");
}

}  // namespace
}  // namespace qm::runtime
