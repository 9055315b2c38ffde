#include "core/polytick/polytick.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/task.h"

namespace qm::core::polytick {
namespace {

using namespace std::chrono_literals;
using runtime::Duration;
using runtime::FakeClock;
using runtime::SteadyTime;
using runtime::WallTime;

// A whole second.
const WallTime kStart = WallTime(std::chrono::seconds(1'700'000'000));

// A clock for one test, kept for the life of the process: a ticker's task
// may still read it after the test has stopped the ticker.
template <typename C>
C* KeptClock(WallTime start) {
  static auto* kept = new std::vector<std::unique_ptr<runtime::Clock>>;
  static std::mutex mu;
  auto c = std::make_unique<C>(start);
  C* raw = c.get();
  std::lock_guard lk(mu);
  kept->push_back(std::move(c));
  return raw;
}

// A fake clock that also notes how far ahead each timer is armed.
class RecordingClock final : public runtime::Clock {
 public:
  explicit RecordingClock(WallTime start) : fake(start) {}
  WallTime Now() override { return fake.Now(); }
  SteadyTime Steady() override { return fake.Steady(); }
  uint64_t Schedule(SteadyTime when, std::function<void()> fn) override {
    {
      std::lock_guard lk(mu);
      delays.push_back(when - fake.Steady());
    }
    return fake.Schedule(when, std::move(fn));
  }
  bool Cancel(uint64_t id) override { return fake.Cancel(id); }
  Duration Delay(size_t i) {
    std::lock_guard lk(mu);
    return i < delays.size() ? delays[i] : Duration(-1);
  }
  Duration Last() {
    std::lock_guard lk(mu);
    return delays.empty() ? Duration(-1) : delays.back();
  }

  FakeClock fake;
  std::mutex mu;
  std::vector<Duration> delays;
};

struct PhaseCase {
  Duration start;  // after kStart
  Duration offset;
  Duration period;
  Duration sleep;      // the start task's wait (0: none)
  Duration firstTick;  // after kStart
};

TEST(PolytickPhaseTest, FirstTickFallsOnThePhase) {
  const PhaseCase cases[] = {
      {0ms, 1s, 1s, 1s, 2s},  // the agent's ticker, started on a whole second
      {300ms, 1s, 1s, 700ms, 2s},
      {250ms, 500ms, 1s, 250ms, 1500ms},
      {750ms, 500ms, 1s, 750ms, 2500ms},
      {500ms, 500ms, 1s, 0ms, 1500ms},
      {300ms, -1ns, 1s, 0ms, 1300ms},  // no alignment
      {7s, 3s, 10s, 6s, 23s},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "start +" << c.start.count() << "ns offset "
                                    << c.offset.count() << " period " << c.period.count());
    auto* clock = KeptClock<RecordingClock>(kStart + c.start);
    runtime::ScopedClock scoped(*clock);
    auto t = New(c.offset, c.period);
    auto probe = t->Subscribe("probe");
    auto ticks = probe->C();
    clock->fake.BlockUntilWaiters(1);
    if (c.sleep > 0ns) {
      EXPECT_EQ(clock->Delay(0), c.sleep);
      clock->fake.Advance(c.sleep);
      clock->fake.BlockUntilWaiters(1);
      EXPECT_EQ(clock->Delay(1), c.period);
    } else {
      EXPECT_EQ(clock->Delay(0), c.period);
    }
    clock->fake.Advance(c.period);
    auto tick = ticks->Recv();
    ASSERT_TRUE(tick);
    EXPECT_EQ(*tick - kStart, c.firstTick);
    t->Stop();
    probe->Unsubscribe();
  }
}

// The wall clock moves apart from the timers' clock: the phase wait's
// wake-up lands 400 ms past its second, and later come a stall and steps
// back. Each touches its own tick; every other tick is on a whole second.
TEST(PolytickPhaseTest, EveryTickAlignsToTheWallClockAgain) {
  auto* clock = KeptClock<RecordingClock>(kStart + 300ms);
  runtime::ScopedClock scoped(*clock);
  auto t = New(1s, 1s);
  auto probe = t->Subscribe("probe");
  auto ticks = probe->C();
  clock->fake.BlockUntilWaiters(1);  // the phase wait, 700 ms
  clock->fake.Set(clock->Now() + 400ms);
  clock->fake.Advance(700ms);
  struct Step {
    Duration jump;  // of the wall clock, just before the tick is due
    Duration tick;  // after kStart
  } steps[] = {
      {0ms, 2s},       {0ms, 3s},
      {400ms, 4400ms},  // a stall: that tick is late, the next is on time
      {0ms, 5s},       {-300ms, 6s},  // the wall clock went back
      {-1ms, 7s},                     // a hair: no tick before its second
      {0ms, 8s},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << "tick at +" << st.tick.count() << "ns");
    clock->fake.Set(clock->Now() + st.jump);
    std::optional<WallTime> tick;
    // To each timer as it comes: a timer that finds its second still to
    // come is armed again, and delivers nothing.
    for (int fire = 0; fire < 3 && !tick; ++fire) {
      clock->fake.BlockUntilWaiters(1);
      clock->fake.Advance(clock->Last());
      clock->fake.BlockUntilWaiters(1);
      (void)t->Dropped();  // the pass is over
      tick = ticks->TryRecv();
    }
    ASSERT_TRUE(tick);
    EXPECT_EQ(*tick - kStart, st.tick);
  }
  EXPECT_EQ(t->Dropped(), 0);  // one tick for each second, none twice
  t->Stop();
  probe->Unsubscribe();
}

// A ticker of 1 s on whole seconds (no phase wait) and a probe subscription
// that reads every tick, which is how a test knows a pass is over.
class PolytickTest : public testing::Test {
 protected:
  void SetUp() override {
    t = New(0s, 1s);
    probe = t->Subscribe("probe");
    probeC = probe->C();
    clock->BlockUntilWaiters(1);
  }
  void TearDown() override {
    t->Stop();
    probe->Unsubscribe();
    EXPECT_TRUE(t->FinishCh().IsClosed()) << "a test left a subscription behind";
  }

  // One base tick, fully handed out.
  WallTime Tick() {
    clock->Advance(1s);
    auto v = probeC->Recv();
    EXPECT_TRUE(v);
    (void)t->Dropped();  // takes the lock the loop holds for the whole pass
    return v ? *v : WallTime{};
  }

  FakeClock* clock = KeptClock<FakeClock>(kStart);
  runtime::ScopedClock scoped{*clock};
  std::shared_ptr<Ticker> t;
  std::shared_ptr<Subscriber> probe;
  std::shared_ptr<TickChan> probeC;
};

TEST_F(PolytickTest, NoReaderHoldsUpAnother) {
  auto never = t->Subscribe("never");
  (void)never->C();
  auto unstarted = t->Subscribe("unstarted");
  auto every = t->Subscribe("every");
  auto everyC = every->C();
  auto ack = runtime::MakeChan<WallTime>(0);
  auto reader = runtime::Go("reader", [&] {
    while (auto v = everyC->Recv()) ack->Send(*v);
  });

  std::vector<WallTime> sent, seen;
  for (int i = 0; i < 5; ++i) {
    sent.push_back(Tick());
    seen.push_back(*ack->Recv());
  }
  EXPECT_EQ(seen, sent);
  auto d = t->DroppedDetails();
  EXPECT_EQ(d["every"], 0);
  EXPECT_EQ(d["never"], 4);  // the fifth tick is still waiting in its queue
  EXPECT_EQ(d["unstarted"], 0);
  EXPECT_EQ(d["ticker"], 4);
  EXPECT_EQ(unstarted->C()->Len(), 0u);

  t->Stop();
  reader.Join();  // its queue ended
  for (auto& s : {never, unstarted, every}) s->Unsubscribe();
}

TEST_F(PolytickTest, LateReaderFindsTheLatestTick) {
  auto late = t->Subscribe("late");
  auto c = late->C();
  WallTime last;
  for (int i = 0; i < 3; ++i) last = Tick();
  EXPECT_EQ(c->TryRecv(), last);
  EXPECT_EQ(t->DroppedDetails()["late"], 2);
  late->Unsubscribe();
}

struct LostTickCase {
  const char* name;
  int64_t pct;
  // Per tick: '1' the reader emptied its queue before the tick, '0' not.
  std::string reads;
  bool closed;  // after the last tick (it is open before)
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(PolytickTest, LostTickRuleAtItsBoundaries) {
  const LostTickCase cases[] = {
      // 16 of 31 taken: 16 * 100 / 32 = 50 is not below 50.
      {"50: 16 ones", 50, "1" + Repeat("01", 15) + "0", false},
      // 20 ones: 62 is not below 60; 19 ones: 59 is.
      {"40: 20 ones", 40, Repeat("1", 9) + Repeat("01", 11) + "0", false},
      {"40: 19 ones", 40, Repeat("1", 7) + Repeat("01", 12) + "0", true},
      // Never before 31 outcomes, whatever the share.
      {"1: 31st outcome", 1, Repeat("1", 30) + "0", false},
      {"1: after 31", 1, Repeat("1", 30) + "010", true},
  };
  for (const LostTickCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = t->Subscribe("s");
    auto ch = s->C();
    s->NukeOnDroppedRate(c.pct);
    int lost = 0;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      EXPECT_FALSE(ch->Closed()) << "tick " << i;
      if (c.reads[i] == '1') {
        (void)ch->TryRecv();
      } else {
        ++lost;
      }
      Tick();
    }
    EXPECT_EQ(ch->Closed(), c.closed);
    EXPECT_EQ(s->NukedByDroppedRate(), c.closed);
    if (c.closed) {
      EXPECT_FALSE(ch->Recv());  // the unread tick was taken back
    }
    EXPECT_EQ(t->DroppedDetails()["s"], lost);
    s->Unsubscribe();
  }
}

TEST_F(PolytickTest, RunOfLostTicksEntersOneZero) {
  auto s = t->Subscribe("third");
  auto ch = s->C();
  s->NukeOnDroppedRate(40);
  // Reading before every third tick enters 1, 0, (run), 1, 0, ...: the 31st
  // outcome is at tick 46, and the share of 16 in 32 closes it at tick 47.
  // Were every lost tick a 0, it would close much sooner.
  for (int i = 1; i <= 47; ++i) {
    ASSERT_FALSE(ch->Closed()) << "tick " << i;
    if (i % 3 == 1) (void)ch->TryRecv();
    Tick();
  }
  EXPECT_TRUE(s->NukedByDroppedRate());
  EXPECT_TRUE(ch->Closed());
  s->Unsubscribe();

  // Turning the rule off keeps a subscription open.
  auto off = t->Subscribe("off");
  auto offC = off->C();
  off->NukeOnDroppedRate(40);
  off->NukeOnDroppedRate(0);
  for (int i = 0; i < 40; ++i) Tick();
  EXPECT_FALSE(offC->Closed());
  off->Unsubscribe();
}

TEST_F(PolytickTest, SetPeriodPhases) {
  struct Case {
    int64_t n, k;
    std::set<int> ticks;  // which of the next 7 base ticks deliver
  } cases[] = {
      {3, 0, {3, 6}},
      {3, 1, {2, 5}},
      {3, 2, {1, 4, 7}},
      {3, 5, {1, 4, 7}},
      {1, 0, {1, 2, 3, 4, 5, 6, 7}},
      {0, 0, {}},
      {-2, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "period " << c.n << " phase " << c.k);
    auto s = t->Subscribe("p");
    auto ch = s->C();
    s->SetPeriod(c.n, c.k);
    std::set<int> got;
    for (int i = 1; i <= 7; ++i) {
      WallTime at = Tick();
      if (auto v = ch->TryRecv()) {
        EXPECT_EQ(*v, at);
        got.insert(i);
      }
    }
    EXPECT_EQ(got, c.ticks);
    s->Unsubscribe();
  }
}

TEST_F(PolytickTest, SetPeriodTakesBackAnUnreadTick) {
  auto s = t->Subscribe("p");
  auto ch = s->C();
  Tick();  // delivered, left unread
  s->SetPeriod(3, 0);
  EXPECT_EQ(ch->Len(), 0u);
  // The unread tick counts as one of the two to skip: the second tick from
  // now delivers, not the third.
  Tick();
  EXPECT_FALSE(ch->TryRecv());
  Tick();
  EXPECT_TRUE(ch->TryRecv());
  s->Unsubscribe();
}

TEST_F(PolytickTest, SubscribeAgainReplacesAndKeepsTheDroppedCount) {
  auto old = t->Subscribe("a");
  auto oldC = old->C();
  Tick();
  Tick();
  auto fresh = t->Subscribe("a");
  EXPECT_TRUE(oldC->Closed());
  EXPECT_EQ(t->DroppedDetails()["a"], 1);
  // The old reader still finds its last tick, then the end.
  EXPECT_TRUE(oldC->Recv());
  EXPECT_FALSE(oldC->Recv());
  // Its Unsubscribe no longer touches the name.
  old->Unsubscribe();
  EXPECT_TRUE(t->IsSubscribed("a"));
  fresh->Unsubscribe();
  EXPECT_FALSE(t->IsSubscribed("a"));
}

TEST_F(PolytickTest, ReplacingAClosedSubscriptionKeepsTheNewOne) {
  // The old queue is closed before the name is taken again: by Nuke, or
  // because it was dry. The old reader's Unsubscribe must leave the
  // successor in place.
  for (bool dry : {false, true}) {
    SCOPED_TRACE(dry ? "dry" : "nuked");
    auto old = dry ? t->DrySubscribe("a") : t->Subscribe("a");
    auto oldC = old->C();
    if (!dry) old->Nuke();
    EXPECT_TRUE(oldC->Closed());
    EXPECT_TRUE(t->IsSubscribed("a"));
    auto fresh = t->Subscribe("a");
    auto freshC = fresh->C();
    old->Unsubscribe();
    EXPECT_TRUE(t->IsSubscribed("a"));
    WallTime at = Tick();
    EXPECT_EQ(freshC->TryRecv(), at);
    fresh->Unsubscribe();
    EXPECT_FALSE(t->IsSubscribed("a"));
  }
}

TEST_F(PolytickTest, DroppedDetailsNamesEverySubscriptionAndTheTicker) {
  probe->Unsubscribe();
  auto a = t->Subscribe("a");
  auto b = t->Subscribe("b");
  std::set<std::string> names;
  for (const auto& [name, n] : t->DroppedDetails()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "ticker"}));
  a->Unsubscribe();
  b->Unsubscribe();
  probe = t->Subscribe("probe");
}

TEST_F(PolytickTest, StopClosesQueuesAndFinishWaitsForEverySubscription) {
  auto a = t->Subscribe("a");
  auto aC = a->C();
  auto b = t->Subscribe("b");
  auto dry = t->DrySubscribe("sniffer.Run.lo");
  EXPECT_FALSE(dry->C()->Recv());  // closed from the start
  Tick();
  probe->Unsubscribe();

  t->Stop();
  t->Stop();  // does nothing
  EXPECT_TRUE(t->Stopped());
  EXPECT_TRUE(t->StopCh().IsClosed());
  EXPECT_TRUE(aC->Recv());   // the tick it had not read
  EXPECT_FALSE(aC->Recv());  // then the end, closed by the loop
  EXPECT_TRUE(b->C()->Closed());
  EXPECT_FALSE(t->FinishCh().IsClosed());

  // A subscription made after the stop is closed at once.
  auto late = t->Subscribe("late");
  EXPECT_FALSE(late->C()->Recv());

  for (auto& s : {a, b, late}) {
    s->Unsubscribe();
    EXPECT_FALSE(t->FinishCh().IsClosed());
  }
  dry->Unsubscribe();  // the dry one was last
  EXPECT_TRUE(t->FinishCh().IsClosed());
  probe = t->Subscribe("probe");
}

TEST(PolytickStopTest, StopWithoutSubscriptionsFinishesAtOnce) {
  auto* clock = KeptClock<FakeClock>(kStart);
  runtime::ScopedClock scoped(*clock);
  auto t = New(0s, 1s);
  EXPECT_FALSE(t->Stopped());
  t->Stop();
  EXPECT_TRUE(t->FinishCh().IsClosed());
  t->Stop();
  EXPECT_TRUE(t->FinishCh().IsClosed());
}

TEST(PolytickStopTest, StopDuringThePhaseWaitClosesQueues) {
  auto* clock = KeptClock<FakeClock>(kStart);
  runtime::ScopedClock scoped(*clock);
  auto t = New(1s, 1s);  // waits a whole second first
  auto s = t->Subscribe("a");
  auto c = s->C();
  clock->BlockUntilWaiters(1);
  t->Stop();
  EXPECT_FALSE(c->Recv());  // the start task closed it without any Advance
  EXPECT_FALSE(t->FinishCh().IsClosed());
  s->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().IsClosed());
}

}  // namespace
}  // namespace qm::core::polytick
