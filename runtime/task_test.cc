/*
 * Tests of tasks started with Go: the registry lists running and recently exited tasks, the OS
 * thread name is cut short, and faults are caught and reported through a custom reporter or the
 * default one. They also cover detached handles, RunWithin's bound on a fake clock, and refusal to
 * start a task when the process may make no more threads. Done latches hold each task at a known
 * point so every check sees a settled state.
 */
#include "runtime/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/clock.h"
#include "runtime/done.h"
#include "runtime/exit.h"
#include "runtime/fault.h"

namespace qm::runtime {
namespace {

using ::testing::HasSubstr;

// Looks up a fresh snapshot of the registry by id; empty once the task is neither running nor
// among the most recent exited ones the registry keeps.
std::optional<TaskInfo> Find(uint64_t id) {
  for (const TaskInfo& t : Tasks()) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

TEST(TaskTest, RegistryTracksANamedTaskUntilItExits) {
  Done release, started;
  char os_name[32] = {};
  std::string current;
  Task t = Go("a-rather-long-task-name", [&] {
    // The OS name is read from inside the task, so it shows what Go set on the new thread.
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    current = CurrentTaskName();
    started.Close();
    release.Wait();
  });
  started.Wait();
  // The 23-byte name keeps its first 15 bytes, "a-rather-long-t", leaving room for the terminating
  // NUL in the 16-byte limit.
  EXPECT_STREQ(os_name, "a-rather-long-t") << "cut to 15 bytes";
  EXPECT_EQ(current, "a-rather-long-task-name");
  EXPECT_EQ(t.Name(), "a-rather-long-task-name");

  auto info = Find(t.Id());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "a-rather-long-task-name");
  EXPECT_EQ(info->state, TaskState::kRunning);
  EXPECT_FALSE(info->creation_stack.empty());
  EXPECT_THAT(DumpTasks(),
              HasSubstr("task " + std::to_string(t.Id()) + " a-rather-long-task-name running\n"));

  // Release only after every running-state check, so the task is still listed as running when they
  // are made.
  release.Close();
  t.Join();
  EXPECT_FALSE(t.Joinable());
  info = Find(t.Id());
  ASSERT_TRUE(info) << "recently exited tasks stay listed";
  EXPECT_EQ(info->state, TaskState::kExited);
  EXPECT_EQ(CurrentTaskId(), 0u) << "the test's thread is no task";
}

TEST(TaskTest, ExceptionsAreCaughtAndReported) {
  struct Seen {
    std::string task;
    std::string what;
  };
  std::vector<Seen> seen;
  // The reporter runs on each failing task's own thread, and three may report at once, so pushes
  // into `seen` are serialized.
  std::mutex mu;
  TaskFaultReporter prev = SetTaskFaultReporter([&](const TaskInfo& t, std::exception_ptr e) {
    std::string what;
    try {
      std::rethrow_exception(e);
    } catch (const Fault& f) {
      what = "fault: " + f.Message();
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "other";
    }
    std::lock_guard lk(mu);
    seen.push_back({t.name, what});
  });
  Task a = Go("panics", [] { Panic("invalid list capacity"); });
  Task b = Go("throws", [] { throw std::runtime_error("boom"); });
  Task c = Go("throws-int", [] { throw 7; });
  a.Join();
  b.Join();
  c.Join();
  SetTaskFaultReporter(prev);

  // Reports arrive in any order; sorting by task name gives "panics", "throws", "throws-int",
  // since a prefix sorts first.
  std::sort(seen.begin(), seen.end(), [](auto& x, auto& y) { return x.task < y.task; });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].task, "panics");
  EXPECT_EQ(seen[0].what, "fault: invalid list capacity");
  EXPECT_EQ(seen[1].what, "boom");
  EXPECT_EQ(seen[2].what, "other");
  EXPECT_EQ(Find(a.Id())->state, TaskState::kExited);
}

TEST(TaskTest, DefaultReporterWritesTheFaultAndItsStack) {
  testing::internal::CaptureStderr();
  Task t = Go("faulty", [] { Panic("Get with invalid idx"); });
  t.Join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("task " + std::to_string(t.Id()) +
                             " \"faulty\" ended by a fault: Get with invalid idx\n#0 "));
}

// The first handle is dropped at the end of its block while the task may still run; the wait
// passes only if the task ran on to close `finished`.
TEST(TaskTest, DroppedHandleLeavesTheTaskRunning) {
  Done finished;
  {
    Task t = Go("detached", [finished] { finished.Close(); });
  }
  finished.Wait();
  Task t = Go("detached-2", [] {});
  t.Detach();
  EXPECT_FALSE(t.Joinable());
  t.Join();  // no effect on a detached task
}

// The wait ends with the work or with the bound on the injected clock,
// whichever comes first; work past the bound runs on to its end, and a
// fault in it ends the wait as its end does.
TEST(TaskTest, RunWithinWaitsForTheWorkAtMostTheBound) {
  FakeClock clock;
  ScopedClock use(clock);
  EXPECT_EQ(RunWithin("quick", std::chrono::seconds(5), [] {}), true);
  EXPECT_EQ(RunWithin("faulting", std::chrono::seconds(5), [] { throw std::runtime_error("x"); }),
            true);

  Done release, ended;
  std::optional<Result<bool>> slow;
  Task waiter = Go("waiter", [&] {
    slow = RunWithin("slow", std::chrono::seconds(5), [release, ended] {
      release.Wait();
      ended.Close();
    });
  });
  // Advancing only after RunWithin waits on the fake clock makes the advances reach it; 4999 ms
  // stays 1 ms short of the 5 s bound, and the last 1 ms ends the wait with false while the work
  // still blocks on `release`.
  clock.BlockUntilWaiters(1);
  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(ended.IsClosed());
  clock.Advance(std::chrono::milliseconds(1));
  waiter.Join();
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(*slow, false);
  release.Close();
  ended.Wait();
}

// Leaves the calling process no room for one more thread: no process may be
// added for its user. Root is exempt from that limit, so root becomes nobody.
void NoMoreThreads() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::abort();
  if (::geteuid() == 0 && ::setuid(65534) != 0) std::abort();
}

TEST(TaskDeathTest, NoThreadToBeHadIsAnErrorAndTheExitGuardStillHolds) {
  // The threadsafe style runs the death test in a fresh process instead of forking one that
  // already has task threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        NoMoreThreads();
        auto t = TryGo("refused", [] {});
        if (t) std::abort();
        std::fprintf(stderr, "%s\n", t.error().what());
        try {
          // The limit is still zero, so this throws before any handle is returned.
          Go("refused-too", [] {});
        } catch (const TaskStartError& e) {
          std::fprintf(stderr, "thrown: %s\n", e.what());
        }
        // The refused tasks are not left listed as running.
        for (const TaskInfo& info : Tasks()) {
          if (info.state == TaskState::kRunning) std::abort();
        }
        // With no task for it, the guard of a bounded exit is an alarm.
        ArmExitNow(7, std::chrono::milliseconds(50));
        for (;;) pause();
      },
      ::testing::ExitedWithCode(7),
      "cannot start task \"refused\": resource temporarily unavailable\n"
      "thrown: cannot start task \"refused-too\": resource temporarily unavailable");
}

}  // namespace
}  // namespace qm::runtime
