#include "runtime/lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/task.h"

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;

TEST(LaneTest, LingerLooksAfterEachNapUpToItsBound) {
  int looks = 0;
  EXPECT_FALSE(Linger(500us, 50us, [&] { return ++looks == 0; }));
  EXPECT_EQ(looks, 10);

  looks = 0;
  EXPECT_TRUE(Linger(500us, 50us, [&] { return ++looks == 3; }));
  EXPECT_EQ(looks, 3);
}

TEST(LaneTest, PollForLooksFirstAndGivesUpAfterItsBoundOfRealTime) {
  FakeClock fake;  // standing still: the bound is real time
  ScopedClock scoped(fake);
  int looks = 0;
  EXPECT_TRUE(PollFor(1h, 1ms, [&] { return ++looks == 1; }));
  EXPECT_EQ(looks, 1);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(PollFor(20ms, 1ms, [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
}

TEST(LaneTest, DoorbellRingWakesOnlyASleeper) {
  Doorbell bell;
  // Running or lingering: a ring changes nothing, a nudge ends a linger.
  for (Doorbell::State s : {Doorbell::kRunning, Doorbell::kLingering}) {
    bell.Set(s);
    bell.Ring();
    EXPECT_EQ(bell.Get(), s);
  }
  bell.Nudge();
  EXPECT_EQ(bell.Get(), Doorbell::kRunning);
  // The nudge's wake is kept for the next sleep, as is a ring's.
  bell.Sleep();
  bell.Set(Doorbell::kSleeping);
  bell.Ring();
  EXPECT_EQ(bell.Get(), Doorbell::kRunning);
  bell.Sleep();

  // A consumer asleep on another task is woken by the ring.
  std::atomic<bool> woke{false};
  bell.Set(Doorbell::kSleeping);
  Task t = Go("sleeper", [&] {
    bell.Sleep();
    woke = true;
  });
  bell.Ring();
  t.Join();
  EXPECT_TRUE(woke);
}

TEST(LaneTest, DoorbellWakesAtTheTimeOnTheInjectedClockAndKeepsOneWake) {
  FakeClock fake;
  ScopedClock scoped(fake);
  Doorbell bell;
  const SteadyTime t0 = fake.Steady();
  bell.WakeAt(t0 + 10s);
  bell.WakeAt(t0 + 10s);
  EXPECT_EQ(fake.Waiters(), 1u);
  bell.WakeAt(t0 + 1s);  // an earlier flush replaces the later one
  EXPECT_EQ(fake.Waiters(), 1u);

  bell.Set(Doorbell::kSleeping);
  Task t = Go("sleeper", [&] { bell.Sleep(); });
  fake.Advance(1s);
  t.Join();

  bell.WakeAt(t0 + 5s);
  bell.CancelWake();
  EXPECT_EQ(fake.Waiters(), 0u);
}

// A ring of 8 slots: the producer waits for room, the consumer frees it in
// batches and wakes the producer once half the ring is free. Every value
// arrives, in order, and the producer's waits are counted.
TEST(LaneTest, RoomWaitHoldsTheProducerUntilTheConsumerFreesRoom) {
  constexpr uint64_t kSlots = 8;
  constexpr uint64_t kValues = 5000;
  uint64_t ring[kSlots] = {};
  std::atomic<uint64_t> head{0}, tail{0};
  RoomWait room;
  Doorbell bell;
  const uint64_t waitsBefore = ContentionStats().chan_waits;
  // Lingering, the consumer is not rung; the producer's nudge, which comes
  // only once it waits for room, ends the linger.
  bell.Set(Doorbell::kLingering);

  Task producer = Go("producer", [&] {
    for (uint64_t v = 0; v < kValues; ++v) {
      const uint64_t t = tail.load(std::memory_order_relaxed);
      auto fits = [&] { return t - head.load() < kSlots; };
      if (!fits()) room.Wait(fits, [&] { bell.Nudge(); });
      ring[t % kSlots] = v;
      tail.store(t + 1);
      bell.Ring();
    }
  });
  while (bell.Get() != Doorbell::kRunning) std::this_thread::yield();
  EXPECT_EQ(tail.load(), kSlots);
  std::vector<uint64_t> got;
  while (got.size() < kValues) {
    uint64_t h = head.load(std::memory_order_relaxed);
    const uint64_t t = tail.load();
    if (h == t) {
      bell.Set(Doorbell::kSleeping);
      if (tail.load() == h) bell.Sleep();
      bell.Set(Doorbell::kRunning);
      continue;
    }
    for (; h < t; ++h) got.push_back(ring[h % kSlots]);
    head.store(h);
    room.Free([&] { return tail.load() - h <= kSlots / 2; });
  }
  producer.Join();
  for (uint64_t v = 0; v < kValues; ++v) ASSERT_EQ(got[v], v);
  EXPECT_GT(ContentionStats().chan_waits, waitsBefore);
}

}  // namespace
}  // namespace qm::runtime
