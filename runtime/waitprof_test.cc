#include "runtime/waitprof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/chan.h"
#include "runtime/clock_testing.h"
#include "runtime/done.h"
#include "runtime/fault.h"

namespace qm::runtime {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Sets both rates for one scope and switches them off after.
struct Rates {
  Rates(int64_t block, int mutex) {
    SetBlockProfileRate(block);
    SetMutexProfileFraction(mutex);
  }
  ~Rates() {
    SetBlockProfileRate(0);
    SetMutexProfileFraction(0);
  }
};

struct Totals {
  int64_t count = 0;
  int64_t delay = 0;
};

Totals totals(WaitProfileKind kind) {
  Totals t;
  for (const auto& r : TakeWaitProfile(kind)) {
    t.count += r.count;
    t.delay += r.delay_ns;
  }
  return t;
}

// The record whose stack passes through a function named `fn`.
const WaitRecord* recordThrough(const std::vector<WaitRecord>& rs, const std::string& fn) {
  for (const auto& r : rs) {
    for (std::uintptr_t pc : r.stack) {
      for (const auto& l : SymbolizeReturnAddress(pc)) {
        if (l.function.find(fn) != std::string::npos) return &r;
      }
    }
  }
  return nullptr;
}

[[gnu::noinline]] void WaitOnChanForTheProfile(Chan<int>& ch) {
  ASSERT_TRUE(ch.Recv());
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void WaitOnDoneForTheProfile(const Done& d) {
  d.Wait();
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void WaitOnMutexForTheProfile(Mutex& mu) {
  std::lock_guard lk(mu);
  asm volatile("" ::: "memory");
}

TEST(WaitProfile, NothingIsRecordedWhileTheRatesAreZero) {
  const Totals block = totals(WaitProfileKind::kBlock);
  const Totals mutex = totals(WaitProfileKind::kMutex);
  Chan<int> ch(0);
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(5));
    ch.Send(1);
  });
  WaitOnChanForTheProfile(ch);
  t.join();
  for (int i = 0; i < 100; ++i) detail::RecordBlock(milliseconds(1));
  EXPECT_EQ(totals(WaitProfileKind::kBlock).count, block.count);
  EXPECT_EQ(totals(WaitProfileKind::kMutex).count, mutex.count);
}

// Once a thread has named itself in `waiter` (just before it waits) and is
// blocked, lets it wait 20 ms more: the wait it records lasts at least that
// long however late a loaded machine let it start.
void afterItWaits(const std::atomic<pid_t>& waiter) {
  while (waiter.load() == 0 || !ThreadBlocked(waiter.load())) {
    std::this_thread::sleep_for(microseconds(200));
  }
  std::this_thread::sleep_for(milliseconds(20));
}

// Each blocking point lands in the block profile under the stack of the
// function that waited, with the time it waited.
TEST(WaitProfile, BlockingPointsAreRecordedByTheirWaitingSite) {
  Rates on(10, 1);
  Chan<int> ch(0);
  Done done;
  Mutex mu;
  std::atomic<pid_t> onChan{0}, onDone{0}, onMutex{0};
  std::thread t([&] {
    afterItWaits(onChan);
    ch.Send(1);
    afterItWaits(onDone);
    done.Close();
  });
  onChan = ::gettid();
  WaitOnChanForTheProfile(ch);
  onDone = ::gettid();
  WaitOnDoneForTheProfile(done);
  t.join();
  {
    std::unique_lock held(mu);
    std::thread waiter([&] {
      onMutex = ::gettid();
      WaitOnMutexForTheProfile(mu);
    });
    afterItWaits(onMutex);
    held.unlock();
    waiter.join();
  }
  auto block = TakeWaitProfile(WaitProfileKind::kBlock);
  for (const char* fn :
       {"WaitOnChanForTheProfile", "WaitOnDoneForTheProfile", "WaitOnMutexForTheProfile"}) {
    SCOPED_TRACE(fn);
    const WaitRecord* r = recordThrough(block, fn);
    ASSERT_NE(r, nullptr);
    EXPECT_GE(r->count, 1);
    EXPECT_GE(r->delay_ns, milliseconds(5) / std::chrono::nanoseconds(1));
  }
  // Only the lock is contention.
  auto mutex = TakeWaitProfile(WaitProfileKind::kMutex);
  EXPECT_NE(recordThrough(mutex, "WaitOnMutexForTheProfile"), nullptr);
  EXPECT_EQ(recordThrough(mutex, "WaitOnChanForTheProfile"), nullptr);
}

// Sampled events are scaled back up: the totals stay near the true ones.
TEST(WaitProfile, SampledTotalsAreUnbiased) {
  constexpr int kEvents = 20000;
  {
    // Waits of a tenth of the rate: one in ten is kept, counted ten times.
    Rates on(1'000'000, 0);
    const Totals before = totals(WaitProfileKind::kBlock);
    for (int i = 0; i < kEvents; ++i) detail::RecordBlock(microseconds(100));
    const Totals after = totals(WaitProfileKind::kBlock);
    EXPECT_NEAR(after.count - before.count, kEvents, kEvents * 0.15);
    EXPECT_NEAR(static_cast<double>(after.delay - before.delay), kEvents * 100'000.0,
                kEvents * 100'000.0 * 0.15);
  }
  {
    // One contention in ten, each kept one counting as ten.
    Rates on(0, 10);
    const Totals before = totals(WaitProfileKind::kMutex);
    for (int i = 0; i < kEvents; ++i) {
      detail::WaitSite site(/*lock=*/true);
      site.Finish();
    }
    const Totals after = totals(WaitProfileKind::kMutex);
    EXPECT_EQ((after.count - before.count) % 10, 0);
    EXPECT_NEAR(after.count - before.count, kEvents, kEvents * 0.15);
  }
}

// Two functions calling each other by the bits of `path` give 2^depth
// distinct stacks.
int PathA(int depth, unsigned path);
int PathB(int depth, unsigned path);
int nextStep(int depth, unsigned path) {
  if (depth == 0) {
    detail::RecordBlock(milliseconds(1));
    return 0;
  }
  return (path & 1) ? PathA(depth - 1, path >> 1) : PathB(depth - 1, path >> 1);
}
[[gnu::noinline]] int PathA(int depth, unsigned path) {
  const int r = nextStep(depth, path);
  asm volatile("" ::: "memory");  // not a tail call: this frame stays
  return r + 1;
}
[[gnu::noinline]] int PathB(int depth, unsigned path) {
  const int r = nextStep(depth, path);
  asm volatile("" ::: "memory");
  return r + 2;
}

// Runs last of this file's tests: it fills the table for the process.
TEST(WaitProfile, TheTableIsBoundedAndLosesNoCounts) {
  Rates on(10, 0);
  constexpr int kDepth = 11;  // 2048 stacks, twice the table
  constexpr int kThreads = 4;
  const Totals before = totals(WaitProfileKind::kBlock);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([] {
      for (unsigned p = 0; p < (1u << kDepth); ++p) PathA(kDepth, p);
    });
  }
  // A reader beside the writers.
  for (int i = 0; i < 20; ++i) TakeWaitProfile(WaitProfileKind::kBlock);
  for (auto& t : ts) t.join();
  auto rs = TakeWaitProfile(WaitProfileKind::kBlock);
  EXPECT_LE(rs.size(), 1025u);
  int64_t count = 0;
  bool overflow = false;
  for (const auto& r : rs) {
    count += r.count;
    overflow |= r.stack.empty();
  }
  EXPECT_TRUE(overflow);
  EXPECT_EQ(count - before.count, kThreads << kDepth);
}

}  // namespace
}  // namespace qm::runtime
