#include "runtime/waitprof.h"

#include <execinfo.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace qm::runtime {
namespace detail {

std::atomic<uint64_t> waitProfileRates{0};

namespace {

constexpr uint64_t kLow = 0xffffffffu;

int64_t blockRate(uint64_t rates) { return static_cast<int64_t>(rates & kLow); }
int mutexFraction(uint64_t rates) { return static_cast<int>(rates >> 32); }

// One stack's totals. `key` is 0 while free, kFilling while its first
// writer copies the stack in, and the stack's hash (never 0 or 1) once
// the stack is readable.
struct Bucket {
  static constexpr uint64_t kFilling = 1;
  std::atomic<uint64_t> key{0};
  int depth = 0;
  std::uintptr_t stack[kWaitStackDepth] = {};
  std::atomic<double> count{0};  // scaled counts need not be whole
  std::atomic<int64_t> delay{0};
};

// Fixed so a wait never allocates; a few hundred distinct waiting sites
// is far above what the agent has.
constexpr size_t kBuckets = 1024;
// How far a stack looks for its bucket before it counts as overflow.
constexpr size_t kProbes = 64;

struct Table {
  Bucket buckets[kBuckets];
  Bucket overflow;  // depth 0: stacks that found no bucket
};

Table tables[2];

Table& table(WaitProfileKind k) { return tables[k == WaitProfileKind::kMutex ? 1 : 0]; }

uint64_t hashStack(const std::uintptr_t* stack, int depth) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < depth; ++i) h = (h ^ stack[i]) * 1099511628211ull;
  return h < 2 ? h + 2 : h;
}

void addTo(Bucket& b, double count, int64_t delay) {
  b.count.fetch_add(count, std::memory_order_relaxed);
  b.delay.fetch_add(delay, std::memory_order_relaxed);
}

// Never waits: a bucket another writer is still filling is passed over,
// so one stack may own two buckets, which the snapshot merges.
void add(WaitProfileKind kind, const std::uintptr_t* stack, int depth, double count,
         int64_t delay) {
  Table& t = table(kind);
  const uint64_t h = hashStack(stack, depth);
  for (size_t i = 0; i < kProbes; ++i) {
    Bucket& b = t.buckets[(h + i) % kBuckets];
    uint64_t k = b.key.load(std::memory_order_acquire);
    if (k == 0) {
      if (b.key.compare_exchange_strong(k, Bucket::kFilling, std::memory_order_acquire)) {
        b.depth = depth;
        std::copy_n(stack, depth, b.stack);
        addTo(b, count, delay);
        b.key.store(h, std::memory_order_release);
        return;
      }
    }
    if (k == h && b.depth == depth && std::equal(stack, stack + depth, b.stack)) {
      addTo(b, count, delay);
      return;
    }
  }
  addTo(t.overflow, count, delay);
}

// A per-thread generator: sampling must not share a word between tasks.
uint64_t nextRandom() {
  thread_local uint64_t state = 0;
  if (state == 0) {
    state = reinterpret_cast<std::uintptr_t>(&state) ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    state |= 1;
  }
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 2685821657736338717ull;
}

double uniform() { return static_cast<double>(nextRandom() >> 11) * 0x1.0p-53; }

// Frames from the caller of this function outwards. The frames of the
// recorder itself are in namespace detail and are left out by readers.
[[gnu::noinline]] int captureStack(std::uintptr_t* out) {
  void* frames[kWaitStackDepth + 1];
  int n = backtrace(frames, kWaitStackDepth + 1);
  // frames[0] is this function.
  int depth = std::max(n - 1, 0);
  for (int i = 0; i < depth; ++i) out[i] = reinterpret_cast<std::uintptr_t>(frames[i + 1]);
  return depth;
}

// A blocking event of `ns` at the block rate `rate`: recorded whole when it
// lasted a period or more, else with probability ns/rate and then counted
// as rate/ns events of one period each, so totals stay unbiased.
bool sampleBlock(int64_t ns, int64_t rate, double& count, int64_t& delay) {
  ns = std::max<int64_t>(ns, 1);
  if (ns >= rate) {
    count = 1;
    delay = ns;
    return true;
  }
  if (uniform() * static_cast<double>(rate) >= static_cast<double>(ns)) return false;
  count = static_cast<double>(rate) / static_cast<double>(ns);
  delay = rate;
  return true;
}

uint64_t exchangeHalf(bool high, uint64_t v) {
  uint64_t cur = waitProfileRates.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = high ? (cur & kLow) | (v << 32) : (cur & ~kLow) | v;
  } while (!waitProfileRates.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  return high ? cur >> 32 : cur & kLow;
}

// The unwinder loads its library on first use; do that here, not in the
// first wait that is sampled.
void warmUnwinder() {
  std::uintptr_t frames[kWaitStackDepth];
  captureStack(frames);
}

}  // namespace

WaitSite::WaitSite(bool lock) : rates_(waitProfileRates.load(std::memory_order_relaxed)) {
  if (rates_ == 0) return;
  const int fraction = mutexFraction(rates_);
  mutexSampled_ = lock && fraction > 0 && nextRandom() % static_cast<uint64_t>(fraction) == 0;
  if (mutexSampled_ || blockRate(rates_) > 0) depth_ = captureStack(stack_.data());
  start_ = std::chrono::steady_clock::now();
}

void WaitSite::Finish() {
  if (rates_ == 0) return;
  const int64_t ns = Duration(std::chrono::steady_clock::now() - start_).count();
  double count;
  int64_t delay;
  if (const int64_t rate = blockRate(rates_); rate > 0 && sampleBlock(ns, rate, count, delay)) {
    add(WaitProfileKind::kBlock, stack_.data(), depth_, count, delay);
  }
  if (mutexSampled_) {
    const int fraction = mutexFraction(rates_);
    add(WaitProfileKind::kMutex, stack_.data(), depth_, fraction,
        std::max<int64_t>(ns, 0) * fraction);
  }
}

void RecordBlock(Duration waited) {
  const int64_t rate = blockRate(waitProfileRates.load(std::memory_order_relaxed));
  if (rate == 0) return;
  double count;
  int64_t delay;
  if (!sampleBlock(waited.count(), rate, count, delay)) return;
  std::uintptr_t stack[kWaitStackDepth];
  const int depth = captureStack(stack);
  add(WaitProfileKind::kBlock, stack, depth, count, delay);
}

}  // namespace detail

int64_t SetBlockProfileRate(int64_t ns) {
  const uint64_t v = static_cast<uint64_t>(std::clamp<int64_t>(ns, 0, detail::kLow));
  if (v > 0) detail::warmUnwinder();
  return static_cast<int64_t>(detail::exchangeHalf(false, v));
}

int SetMutexProfileFraction(int n) {
  const uint64_t v = static_cast<uint64_t>(std::clamp<int64_t>(n, 0, detail::kLow));
  if (v > 0) detail::warmUnwinder();
  return static_cast<int>(detail::exchangeHalf(true, v));
}

std::vector<WaitRecord> TakeWaitProfile(WaitProfileKind kind) {
  using detail::Bucket;
  detail::Table& t = detail::table(kind);
  std::vector<WaitRecord> out;
  auto take = [&out](const Bucket& b, int depth) {
    const auto count = static_cast<int64_t>(b.count.load(std::memory_order_relaxed));
    const int64_t delay = b.delay.load(std::memory_order_relaxed);
    if (count == 0 && delay == 0) return;
    std::vector<std::uintptr_t> stack(b.stack, b.stack + depth);
    // A stack in two buckets (see add) comes out once.
    for (WaitRecord& r : out) {
      if (r.stack == stack) {
        r.count += count;
        r.delay_ns += delay;
        return;
      }
    }
    out.push_back(WaitRecord{std::move(stack), count, delay});
  };
  for (const Bucket& b : t.buckets) {
    const uint64_t k = b.key.load(std::memory_order_acquire);
    if (k != 0 && k != Bucket::kFilling) take(b, b.depth);
  }
  take(t.overflow, 0);
  return out;
}

}  // namespace qm::runtime
