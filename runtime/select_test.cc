#include "runtime/select.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "runtime/clock.h"
#include "runtime/task.h"

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;

TEST(SelectTest, RunsTheReadyCase) {
  auto a = MakeChan<int>(1);
  auto b = MakeChan<std::string>(1);
  b->Send("x");
  std::optional<std::string> got;
  bool a_ran = false;
  Select sel;
  sel.Recv(a, [&](std::optional<int>) { a_ran = true; });
  sel.Recv(b, [&](std::optional<std::string> v) { got = v; });
  EXPECT_EQ(sel.Wait(), 1);
  EXPECT_EQ(got, "x");
  EXPECT_FALSE(a_ran);

  // A closed, drained channel is ready with an empty value.
  a->Close();
  got.reset();
  std::optional<int> a_val = 5;
  Select sel2;
  sel2.Recv(a, [&](std::optional<int> v) { a_val = v; });
  EXPECT_EQ(sel2.Wait(), 0);
  EXPECT_EQ(a_val, std::nullopt);
}

TEST(SelectTest, DefaultRunsOnlyWhenNothingIsReady) {
  auto ch = MakeChan<int>(1);
  std::shared_ptr<Chan<int>> none;  // never ready
  Done done;
  int which = -1;
  auto build = [&](Select& sel) {
    sel.Recv(none, [&](std::optional<int>) { which = 0; });
    sel.Recv(ch, [&](std::optional<int>) { which = 1; });
    sel.OnDone(done, [&] { which = 2; });
    sel.Default([&] { which = 3; });
  };
  {
    Select sel;
    build(sel);
    EXPECT_EQ(sel.Wait(), 3);
    EXPECT_EQ(which, 3);
  }
  ch->Send(1);
  {
    Select sel;
    build(sel);
    EXPECT_EQ(sel.Wait(), 1);
    EXPECT_EQ(which, 1);
  }
  done.Close();
  {
    Select sel;
    build(sel);
    EXPECT_EQ(sel.Wait(), 2);
  }
  Select empty;
  EXPECT_EQ(empty.Wait(), -1);
}

// A blocked Select wakes for each kind of event. The far deadline on the fake
// clock lets the test see when the Select has gone to sleep.
TEST(SelectTest, BlockedSelectWakesForEachEvent) {
  struct Case {
    const char* name;
    size_t cap;
    std::function<void(const std::shared_ptr<Chan<int>>&, Done&)> act;
    int want_idx;
    std::optional<int> want_val;
  };
  const Case cases[] = {
      {"buffered send", 4, [](auto& ch, Done&) { ch->Send(1); }, 0, 1},
      {"unbuffered send", 0, [](auto& ch, Done&) { ch->Send(2); }, 0, 2},
      {"close", 0, [](auto& ch, Done&) { ch->Close(); }, 0, std::nullopt},
      {"stop", 0, [](auto&, Done& d) { d.Close(); }, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto ch = MakeChan<int>(c.cap);
    Done stop;
    int idx = -1;
    std::optional<int> val;
    Task t = Go("selector", [&] {
      Select sel(clock);
      sel.Recv(ch, [&](std::optional<int> v) { val = v; });
      sel.OnDone(stop);
      sel.Deadline(1h);
      idx = sel.Wait();
    });
    clock.BlockUntilWaiters(1);
    Task actor = Go("actor", [&] { c.act(ch, stop); });
    t.Join();
    actor.Join();
    EXPECT_EQ(idx, c.want_idx);
    EXPECT_EQ(val, c.want_val);
    EXPECT_EQ(clock.Waiters(), 0u) << "deadline timer disarmed";
  }
}

TEST(SelectTest, DeadlineFollowsTheFakeClock) {
  FakeClock clock;
  auto ch = MakeChan<int>(0);
  bool fired = false;
  int idx = -1;
  Task t = Go("selector", [&] {
    Select sel(clock);
    sel.Recv(ch, [](std::optional<int>) {});
    sel.Deadline(60s, [&] { fired = true; });
    idx = sel.Wait();
  });
  clock.BlockUntilWaiters(1);
  clock.Advance(59s);
  EXPECT_EQ(clock.Waiters(), 1u) << "still waiting at 59s";
  clock.Advance(1s);
  t.Join();
  EXPECT_EQ(idx, 1);
  EXPECT_TRUE(fired);

  // A relative deadline counts from each Wait; an absolute one in the past
  // is ready at once.
  Select sel(clock);
  sel.Deadline(10s);
  Task again = Go("again", [&] { idx = sel.Wait(); });
  clock.BlockUntilWaiters(1);
  clock.Advance(10s);
  again.Join();
  EXPECT_EQ(idx, 0);
  Select past(clock);
  past.Recv(ch, [](std::optional<int>) {});
  past.Deadline(clock.Steady() - 1s);
  EXPECT_EQ(past.Wait(), 1);
}

// A channel kept full by a fast producer must not keep a ticker's channel
// from being read: every tick is taken before the next one comes.
TEST(SelectTest, FloodedChannelDoesNotStarveATicker) {
  FakeClock clock;
  auto flood = MakeChan<int>(8);
  Done stop;
  Task producer = Go("flood", [&] {
    int i = 0;
    while (flood->Send(i++, stop)) {
    }
  });
  Ticker tick = clock.NewTicker(1s);
  int ticks = 0, floods = 0;
  auto add_cases = [&](Select& sel) {
    sel.Recv(flood, [&](std::optional<int>) { ++floods; });
    sel.Recv(tick.C(), [&](std::optional<WallTime>) { ++ticks; });
  };

  // One Select waited on again and again rotates its start.
  Select reused(clock);
  add_cases(reused);
  for (int round = 1; round <= 50; ++round) {
    clock.Advance(1s);
    reused.Wait();
    reused.Wait();
    ASSERT_EQ(ticks, round);
  }
  // A fresh Select each round starts at a random case.
  for (int round = 51; round <= 100; ++round) {
    clock.Advance(1s);
    for (int n = 0; ticks < round; ++n) {
      ASSERT_LT(n, 64) << "tick starved";
      Select sel(clock);
      add_cases(sel);
      sel.Wait();
    }
  }
  EXPECT_GT(floods, 0);
  stop.Close();
  producer.Join();
}

}  // namespace
}  // namespace qm::runtime
