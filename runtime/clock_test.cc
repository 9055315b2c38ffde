/*
 * Tests the clocks, timers, tickers and sleeps, mostly on FakeClock so that minute-long waits pass
 * at once. A test with a waiting task first calls BlockUntilWaiters, so the task has armed its
 * timer before Advance moves time past it. The SystemClock tests use short real waits. They check
 * that timers fire and cancellations hold, and that the timer task keeps working while other tasks
 * cancel its earliest entry. One test checks the poll descriptor of Done.
 */
#include "runtime/clock.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/select.h"
#include "runtime/task.h"

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, InjectedClockIsSystemUnlessScoped) {
  auto sys_now = std::chrono::system_clock::now();
  // A 10s bound allows for a slow machine while still telling the real clock from a fake one.
  EXPECT_LT(std::chrono::abs(GetClock().Now() - sys_now), 10s);
  FakeClock fake;
  {
    ScopedClock scoped(fake);
    EXPECT_EQ(&GetClock(), &fake);
    EXPECT_LT(std::chrono::abs(RealClock().Now() - sys_now), 10s) << "real time under a fake";
    FakeClock inner;
    {
      ScopedClock nested(inner);
      EXPECT_EQ(&GetClock(), &inner);
    }
    EXPECT_EQ(&GetClock(), &fake);
  }
  // Once both scopes end, the default system clock is back.
  EXPECT_NE(&GetClock(), &fake);
}

TEST(ClockTest, FakeTimeMovesOnlyWhenTold) {
  const WallTime start = WallTime(std::chrono::seconds(1'700'000'000));
  FakeClock clock(start);
  SteadyTime s0 = clock.Steady();
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(90s);
  EXPECT_EQ(clock.Now(), start + 90s);
  EXPECT_EQ(clock.Steady(), s0 + 90s);
  // A wall-time jump leaves steady time and timers alone.
  bool fired = false;
  clock.AfterFunc(10s, [&] { fired = true; });
  clock.Set(start + 24h);
  EXPECT_EQ(clock.Now(), start + 24h);
  EXPECT_EQ(clock.Steady(), s0 + 90s);
  EXPECT_FALSE(fired);
  clock.Advance(10s);
  EXPECT_TRUE(fired);
  // Advance adds to the jumped wall time, giving start+24h+10s rather than start+100s.
  EXPECT_EQ(clock.Now(), start + 24h + 10s);
}

TEST(ClockTest, AdvanceFiresTimersInTimeOrderAtTheirOwnTime) {
  FakeClock clock;
  const WallTime t0 = clock.Now();
  std::vector<std::pair<int, Duration>> fired;
  // The two 2s timers fire in scheduling order, because ids break the tie.
  for (int s : {3, 1, 2, 2}) {
    clock.AfterFunc(std::chrono::seconds(s), [&, s] { fired.emplace_back(s, clock.Now() - t0); });
  }
  // A timer armed by a callback inside the window fires in the same Advance.
  clock.AfterFunc(
      1s, [&] { clock.AfterFunc(500ms, [&] { fired.emplace_back(15, clock.Now() - t0); }); });
  clock.Advance(5s);
  // The nested timer is armed at 1s for 500ms more, so it fires at 1.5s, between the 1s and 2s
  // timers.
  std::vector<std::pair<int, Duration>> want = {{1, 1s}, {15, 1500ms}, {2, 2s}, {2, 2s}, {3, 3s}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.Now() - t0, 5s);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(ClockTest, SixtySecondTimerFiresWithoutWaiting) {
  FakeClock clock;
  const WallTime t0 = clock.Now();
  std::optional<WallTime> got;
  Task t = Go("waiter", [&] { got = clock.After(60s)->Recv(); });
  // Without this, Advance could run before the task armed its timer, which would then fall due 60s
  // after the moved time.
  clock.BlockUntilWaiters(1);
  clock.Advance(59s);
  EXPECT_FALSE(got);
  clock.Advance(1s);
  t.Join();
  EXPECT_EQ(got, t0 + 60s);
}

TEST(ClockTest, TimerStopAndReset) {
  FakeClock clock;
  Timer t = clock.NewTimer(4s);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  clock.Advance(10s);
  // Stop removed the clock entry, so nothing reaches the channel.
  EXPECT_FALSE(t.C()->TryRecv()) << "stopped timer never fires";

  // False because the timer was not armed, though Reset still arms it for 4s.
  EXPECT_FALSE(t.Reset(4s));
  clock.Advance(4s);
  EXPECT_FALSE(t.Stop()) << "already fired";
  // Reset drops the fire time nobody read and re-arms.
  EXPECT_EQ(t.C()->Len(), 1u);
  // The 4s fire already happened, so this returns false, drains the unread value and arms 2s.
  EXPECT_FALSE(t.Reset(2s));
  EXPECT_EQ(t.C()->Len(), 0u);
  // Reset to 3s while the 2s arming is pending: it returns true, and only the 3s arming fires.
  EXPECT_TRUE(t.Reset(3s)) << "pending";
  clock.Advance(2s);
  EXPECT_EQ(t.C()->Len(), 0u) << "the 2s arming was replaced";
  clock.Advance(1s);
  EXPECT_EQ(t.C()->TryRecv(), clock.Now());

  int calls = 0;
  Timer f = clock.AfterFunc(1s, [&] { ++calls; });
  EXPECT_EQ(f.C(), nullptr);
  clock.Advance(1s);
  // An AfterFunc timer that has fired can be re-armed to run fn again.
  EXPECT_TRUE(f.Reset(1s) == false);
  clock.Advance(1s);
  EXPECT_EQ(calls, 2);
}

TEST(ClockTest, TickerTicksAndDropsTicksForASlowReader) {
  FakeClock clock;
  const WallTime t0 = clock.Now();
  Ticker tick = clock.NewTicker(10s);
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(10s);
    // Each tick carries the fake wall time of its slot: 10s, 20s and 30s after t0.
    EXPECT_EQ(tick.C()->TryRecv(), t0 + i * 10s);
  }
  // Nobody reads for five periods: one tick waits, the rest are dropped,
  // and the ticks stay on the period.
  clock.Advance(50s);
  // Ticks fall at 40s through 80s: the 40s one fills the channel, and the four after it are
  // dropped.
  EXPECT_EQ(tick.C()->Len(), 1u);
  EXPECT_EQ(tick.C()->TryRecv(), t0 + 40s);
  clock.Advance(10s);
  // The next tick is at 90s, so the grid from the start is kept.
  EXPECT_EQ(tick.C()->TryRecv(), t0 + 90s);

  // Reset starts a new grid from now (90s), so the next tick is at 94s.
  tick.Reset(4s);
  clock.Advance(4s);
  EXPECT_EQ(tick.C()->TryRecv(), t0 + 94s);
  tick.Stop();
  clock.Advance(1min);
  EXPECT_FALSE(tick.C()->TryRecv());
  EXPECT_EQ(clock.Waiters(), 0u);
  {
    Ticker scoped = clock.NewTicker(1s);
    EXPECT_EQ(clock.Waiters(), 1u);
  }
  EXPECT_EQ(clock.Waiters(), 0u) << "destroying a ticker stops it";
}

TEST(ClockTest, SleepEndsAtItsTimeOrWhenStopped) {
  FakeClock clock;
  Done stop;
  std::atomic<int> result{-1};
  // result is 1 when Sleep slept the whole time, and 0 when stop closed first.
  Task t = Go("sleeper", [&] { result = clock.Sleep(10s, stop); });
  clock.BlockUntilWaiters(1);
  clock.Advance(9s);
  EXPECT_EQ(result, -1);
  clock.Advance(1s);
  t.Join();
  EXPECT_EQ(result, 1) << "slept the whole time";

  t = Go("sleeper", [&] { result = clock.Sleep(1h, stop); });
  clock.BlockUntilWaiters(1);
  // Closing stop ends the hour-long sleep with no Advance, and no waiter is left behind.
  stop.Close();
  t.Join();
  EXPECT_EQ(result, 0) << "interrupted";
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_FALSE(clock.Sleep(1s, stop)) << "already stopped";
  // A zero sleep on an open signal ends at once and counts as a full sleep.
  EXPECT_TRUE(clock.Sleep(0s, Done()));
}

TEST(ClockTest, DoneWaitForOnTheInjectedClock) {
  FakeClock clock;
  ScopedClock scoped(clock);
  Done done;
  std::atomic<int> result{-1};
  // No clock is passed here, so the wait runs on the scoped fake.
  Task t = Go("waiter", [&] { result = done.WaitFor(15s); });
  clock.BlockUntilWaiters(1);
  clock.Advance(15s);
  t.Join();
  EXPECT_EQ(result, 0) << "timed out";

  t = Go("waiter", [&] { result = done.WaitFor(15s); });
  clock.BlockUntilWaiters(1);
  done.Close();
  t.Join();
  EXPECT_EQ(result, 1);
  done.Wait();
  // On a closed signal even a zero wait reports it closed.
  EXPECT_TRUE(done.WaitFor(0s));
  EXPECT_TRUE(Done(done).IsClosed()) << "copies share the signal";
}

// The descriptor turns readable on Close whether it was made before or
// after, stays readable for every poll, and one copy's is every copy's.
TEST(ClockTest, DonePollFdTurnsReadableOnClose) {
  // Polls with a zero timeout, so it reports readability without blocking.
  auto readable = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  };
  Done early;
  int fd = early.PollFd();
  EXPECT_EQ(Done(early).PollFd(), fd);
  EXPECT_FALSE(readable(fd));
  Task closer = Go("closer", [early] { early.Close(); });
  pollfd p{fd, POLLIN, 0};
  // The 10s real timeout keeps a missed wake from hanging the test.
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "a blocked poll wakes when the signal closes";
  closer.Join();
  EXPECT_TRUE(readable(fd));
  EXPECT_TRUE(readable(fd)) << "no poll consumes it";

  Done late;
  late.Close();
  EXPECT_TRUE(readable(late.PollFd()));

  // Racing first uses and the close: one descriptor, readable at the end.
  for (int round = 0; round < 50; ++round) {
    Done d;
    std::atomic<int> fds[2] = {-1, -1};
    Task a = Go("fd-a", [&] { fds[0] = d.PollFd(); });
    Task b = Go("fd-b", [&] { fds[1] = d.PollFd(); });
    Task c = Go("close", [d] { d.Close(); });
    a.Join();
    b.Join();
    c.Join();
    ASSERT_EQ(fds[0].load(), fds[1].load());
    ASSERT_TRUE(readable(fds[0]));
  }
}

TEST(ClockTest, SystemClockTimersFireAndCancel) {
  SystemClock clock;
  auto fired = clock.After(1ms);
  std::atomic<bool> cancelled_ran{false};
  // An hour away, so Cancel surely finds it pending.
  uint64_t id = clock.Schedule(clock.Steady() + 1h, [&] { cancelled_ran = true; });
  EXPECT_TRUE(clock.Cancel(id));
  EXPECT_FALSE(clock.Cancel(id));
  auto got = fired->Recv();
  ASSERT_TRUE(got);
  EXPECT_LT(std::chrono::abs(*got - std::chrono::system_clock::now()), 10s);
  Done never;
  EXPECT_TRUE(clock.Sleep(1ms, never));
  Select sel(clock);
  sel.Deadline(2ms);
  EXPECT_EQ(sel.Wait(), 0);
  EXPECT_FALSE(cancelled_ran);
}

// The timer task waits for the earliest entry while others cancel it: the
// wait must not read an entry that Cancel erased.
TEST(ClockTest, SystemClockCancelWhileTheTimerTaskWaits) {
  SystemClock clock;
  // Every timer that Cancel removed must never run; the others run once.
  std::atomic<int> ran{0}, lateCancels{0}, removedRan{0};
  std::vector<Task> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(Go("cancel-" + std::to_string(t), [&] {
      for (int i = 0; i < 200; ++i) {
        auto removed = std::make_shared<std::atomic<bool>>(false);
        uint64_t id =
            clock.Schedule(clock.Steady() + std::chrono::microseconds(50 + i), [&, removed] {
              ran.fetch_add(1);
              if (removed->load()) removedRan.fetch_add(1);
            });
        if (clock.Cancel(id)) {
          removed->store(true);
        } else {
          // A false Cancel means the timer task had already taken the entry, so that timer runs
          // once; hence ran must equal lateCancels.
          lateCancels.fetch_add(1);
        }
        Done stop;
        // Every third round the signal is already closed and WaitFor returns at once; the others
        // wait 20 microseconds on this clock.
        if (i % 3 == 0) stop.Close();
        stop.WaitFor(std::chrono::microseconds(20), clock);
      }
    }));
  }
  for (Task& t : tasks) t.Join();
  // A timer after all of them still fires: the timer task survived the churn.
  Done last;
  // A copy: the timer task may still be inside Close when the test returns.
  clock.Schedule(clock.Steady() + 1ms, [last] { last.Close(); });
  // WaitFor is true when the signal closed, here by the timer task within the 10s bound.
  EXPECT_TRUE(last.WaitFor(10s, clock));
  EXPECT_EQ(removedRan.load(), 0);
  EXPECT_EQ(ran.load(), lateCancels.load());
}

}  // namespace
}  // namespace qm::runtime
