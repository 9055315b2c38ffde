// Wait profiles: where tasks blocked (channel, Select and Done waits, and
// contended Mutex locks) and where Mutex locks were contended, recorded by
// the waiting site's stack while a rate is set.
//
// Recording is for the slow path only: with both rates at zero a wait
// costs one relaxed load. With a rate set, a sampled wait takes its stack
// (return addresses, no names) and adds its count and time to a fixed
// table of stacks: no lock, no allocation. Stacks that find the table full
// are counted together under an empty stack.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "runtime/duration.h"

namespace qm::runtime {

enum class WaitProfileKind { kBlock, kMutex };

// Blocking events are recorded at one per `ns` nanoseconds spent blocked
// (a wait of d ns with probability min(1, d/ns)); 0 stops recording.
// Returns the previous rate.
int64_t SetBlockProfileRate(int64_t ns);

// On average one contended lock in `n` is recorded; 0 stops recording.
// Returns the previous fraction.
int SetMutexProfileFraction(int n);

// One stack of a wait profile, with its totals scaled back up for the
// sampling: a mutex event sampled one in n counts n times.
struct WaitRecord {
  std::vector<std::uintptr_t> stack;  // return addresses, innermost first
  int64_t count = 0;
  int64_t delay_ns = 0;
};

// Every stack recorded since the process started: profiles add up over
// the process's life, as the counters of ContentionStats do.
std::vector<WaitRecord> TakeWaitProfile(WaitProfileKind kind);

namespace detail {

inline constexpr int kWaitStackDepth = 32;

// Both rates in one word, so a wait checks them with a single load: the
// block rate in the low half, the mutex fraction in the high half.
extern std::atomic<uint64_t> waitProfileRates;

// A wait about to start: takes the stack and the time first when a profile
// wants them, so nothing is unwound while a lock is held after the wait.
// Finish() when the wait is over.
class WaitSite {
 public:
  // `lock`: a contended Mutex, which counts in both profiles; other waits
  // count only as blocking.
  explicit WaitSite(bool lock);
  void Finish();

 private:
  uint64_t rates_;
  std::chrono::steady_clock::time_point start_;
  int depth_ = 0;
  bool mutexSampled_ = false;
  std::array<std::uintptr_t, kWaitStackDepth> stack_;
};

// A wait that has ended, at the waiting site: records it in the block
// profile when that is on.
void RecordBlock(Duration waited);

}  // namespace detail

}  // namespace qm::runtime
