// A model check of the doorbell's handshake: the very steps of BellWord
// (lane.h) run over a model of memory, under every interleaving of a
// producer and a consumer and every value each load may read.
//
// The model keeps, for each location, its writes in modification order, and
// for each thread the newest write of each location it has seen (its view).
// A load may read any write at or after its thread's view; an acquire takes
// on the view its write was made with, a release write carries its
// thread's view, a read-modify-write reads the newest write and carries the
// view of the write it read (the release sequence), and the sequentially
// consistent steps share one view besides. That is the memory C++ promises
// these orders, as far as two threads and these steps go.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/lane.h"

namespace qm::runtime {
namespace {

namespace model {

constexpr int kLocations = 4;
constexpr int kThreads = 2;
using View = std::array<int, kLocations>;  // per location, the index of a write

View join(View a, const View& b) {
  for (int i = 0; i < kLocations; ++i) a[i] = std::max(a[i], b[i]);
  return a;
}

bool acquires(std::memory_order o) {
  return o == std::memory_order_acquire || o == std::memory_order_acq_rel ||
         o == std::memory_order_seq_cst;
}
bool releases(std::memory_order o) {
  return o == std::memory_order_release || o == std::memory_order_acq_rel ||
         o == std::memory_order_seq_cst;
}

// Runs the threads of a scenario one step at a time under every schedule:
// each choice (which thread steps next, which write a load reads) is a
// branch, explored depth first by running the scenario again from the start.
class Checker {
 public:
  // Runs `scenario` (which makes its locations, then gives its threads'
  // bodies) until every branch is explored; `verdict` after each run says
  // whether it went right. The number of runs, and of wrong ones.
  template <class Scenario, class Verdict>
  std::pair<int, int> Explore(Scenario&& scenario, Verdict&& verdict) {
    int runs = 0, wrong = 0;
    path_.clear();
    do {
      reset();
      std::array<std::function<void()>, kThreads> bodies = scenario();
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, body = bodies[t]] {
          self = t;
          body();
          finish(t);
        });
      }
      for (std::thread& th : threads) th.join();
      ++runs;
      wrong += verdict() ? 0 : 1;
    } while (next());
    return {runs, wrong};
  }

  int NewLocation(int initial) {
    const int loc = locations_++;
    writes_[loc] = {Write{initial, View{}}};
    return loc;
  }

  int Load(int loc, std::memory_order o) {
    return step([&] {
      View& seen = view_[self];
      if (o == std::memory_order_seq_cst) seen = join(seen, sc_);
      const int from = seen[loc];
      const int i = from + choose(static_cast<int>(writes_[loc].size()) - from);
      seen[loc] = i;
      if (acquires(o)) seen = join(seen, writes_[loc][i].view);
      if (o == std::memory_order_seq_cst) sc_ = join(sc_, seen);
      return writes_[loc][i].value;
    });
  }

  void Store(int loc, int v, std::memory_order o) {
    step([&] {
      View& seen = view_[self];
      if (o == std::memory_order_seq_cst) seen = join(seen, sc_);
      seen[loc] = static_cast<int>(writes_[loc].size());
      View carried{};
      carried[loc] = seen[loc];
      writes_[loc].push_back(Write{v, releases(o) ? seen : carried});
      if (o == std::memory_order_seq_cst) sc_ = join(sc_, seen);
      return 0;
    });
  }

  // Reads the newest write and, when `write(old)` gives a value, writes it
  // after: a read-modify-write (a compare-exchange that fails only reads).
  int Update(int loc, std::memory_order o, const std::function<std::optional<int>(int)>& write) {
    return step([&] {
      View& seen = view_[self];
      if (o == std::memory_order_seq_cst) seen = join(seen, sc_);
      const int i = static_cast<int>(writes_[loc].size()) - 1;
      const Write read = writes_[loc][i];
      seen[loc] = i;
      if (acquires(o)) seen = join(seen, read.view);
      if (std::optional<int> v = write(read.value)) {
        seen[loc] = i + 1;
        View carried = read.view;
        carried[loc] = i + 1;
        writes_[loc].push_back(Write{*v, releases(o) ? join(carried, seen) : carried});
      }
      if (o == std::memory_order_seq_cst) sc_ = join(sc_, seen);
      return read.value;
    });
  }

 private:
  struct Write {
    int value;
    View view;  // what an acquire that reads it comes to have seen
  };
  struct Choice {
    int taken;
    int of;
  };

  static thread_local int self;

  void reset() {
    locations_ = 0;
    for (auto& w : writes_) w.clear();
    sc_ = {};
    view_ = {};
    at_ = 0;
    turn_ = -1;
    waiting_ = {};
    done_ = {};
  }

  // The next branch: the deepest choice with an option left takes it.
  bool next() {
    while (!path_.empty() && path_.back().taken + 1 == path_.back().of) path_.pop_back();
    if (path_.empty()) return false;
    ++path_.back().taken;
    return true;
  }

  // Under mu_: one of `n` options, as the path says or the first of a new
  // choice.
  int choose(int n) {
    if (n <= 1) return 0;
    if (at_ == path_.size()) path_.push_back({0, n});
    return path_[at_++].taken;
  }

  // Waits for this thread's turn, then runs `op` on the memory.
  template <class Op>
  int step(Op&& op) {
    std::unique_lock lk(mu_);
    waiting_[self] = true;
    if (turn_ == self) turn_ = -1;
    pick();
    cv_.wait(lk, [&] { return turn_ == self; });
    waiting_[self] = false;
    return op();
  }

  void finish(int t) {
    std::lock_guard lk(mu_);
    done_[t] = true;
    if (turn_ == t) turn_ = -1;
    pick();
  }

  // Under mu_: once no thread runs and each waits at a step or is done,
  // the next to step.
  void pick() {
    if (turn_ != -1) return;
    std::vector<int> ready;
    for (int t = 0; t < kThreads; ++t) {
      if (!waiting_[t] && !done_[t]) return;  // still on its way to a step
      if (waiting_[t]) ready.push_back(t);
    }
    if (ready.empty()) return;
    turn_ = ready[choose(static_cast<int>(ready.size()))];
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Choice> path_;
  std::size_t at_ = 0;
  int turn_ = -1;
  std::array<bool, kThreads> waiting_{};
  std::array<bool, kThreads> done_{};
  int locations_ = 0;
  std::array<std::vector<Write>, kLocations> writes_;
  View sc_{};
  std::array<View, kThreads> view_{};
};

thread_local int Checker::self = -1;

Checker* checker = nullptr;

// An atomic int of the model's memory, with std::atomic's steps that
// BellWord and the ring take.
class Atomic {
 public:
  explicit Atomic(int initial) : loc_(checker->NewLocation(initial)) {}

  int load(std::memory_order o = std::memory_order_seq_cst) const { return checker->Load(loc_, o); }
  void store(int v, std::memory_order o = std::memory_order_seq_cst) { checker->Store(loc_, v, o); }
  int exchange(int v, std::memory_order o = std::memory_order_seq_cst) {
    return checker->Update(loc_, o, [v](int) { return v; });
  }
  int fetch_add(int d, std::memory_order o = std::memory_order_seq_cst) {
    return checker->Update(loc_, o, [d](int old) { return old + d; });
  }
  bool compare_exchange_weak(int& expected, int desired,
                             std::memory_order o = std::memory_order_seq_cst) {
    const int want = expected;
    const int old = checker->Update(
        loc_, o, [&](int v) { return v == want ? std::optional<int>(desired) : std::nullopt; });
    if (old == want) return true;
    expected = old;
    return false;
  }

 private:
  int loc_;
};

}  // namespace model

// The checker on shapes whose answers the C++ memory model fixes: every
// schedule is run (two threads of two steps each have six), and a weak
// outcome is seen exactly where the orders allow it. A model that read only
// the newest writes, or skipped a schedule, would pass the handshake for
// the wrong reason.
TEST(LaneModelTest, TheCheckerRunsEverySchedule) {
  model::Checker c;
  model::checker = &c;
  std::unique_ptr<model::Atomic> a, b;
  auto [runs, wrong] = c.Explore(
      [&]() -> std::array<std::function<void()>, 2> {
        a = std::make_unique<model::Atomic>(0);
        b = std::make_unique<model::Atomic>(0);
        return {[&] {
                  a->store(1, std::memory_order_relaxed);
                  a->store(2, std::memory_order_relaxed);
                },
                [&] {
                  b->store(1, std::memory_order_relaxed);
                  b->store(2, std::memory_order_relaxed);
                }};
      },
      [] { return true; });
  model::checker = nullptr;
  EXPECT_EQ(runs, 6);
  EXPECT_EQ(wrong, 0);
}

TEST(LaneModelTest, TheCheckerShowsWeakOutcomesExactlyWhereTheOrdersAllowThem) {
  using std::memory_order_acquire, std::memory_order_relaxed, std::memory_order_release,
      std::memory_order_seq_cst;
  struct Case {
    const char* shape;
    std::memory_order store, load;
    bool weakAllowed;
  };
  // Message passing: data then flag; the weak outcome reads the flag set and
  // the data not. Store buffering: each thread stores its own location and
  // loads the other's; the weak outcome reads both unset.
  const Case cases[] = {
      {"message passing", memory_order_release, memory_order_acquire, false},
      {"message passing", memory_order_seq_cst, memory_order_seq_cst, false},
      {"message passing", memory_order_release, memory_order_relaxed, true},
      {"message passing", memory_order_relaxed, memory_order_acquire, true},
      {"store buffering", memory_order_seq_cst, memory_order_seq_cst, false},
      {"store buffering", memory_order_release, memory_order_acquire, true},
      {"store buffering", memory_order_relaxed, memory_order_relaxed, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.shape << ", store " << static_cast<int>(k.store)
                                    << ", load " << static_cast<int>(k.load));
    const bool mp = std::string_view(k.shape) == "message passing";
    model::Checker c;
    model::checker = &c;
    std::unique_ptr<model::Atomic> x, y;
    int r0 = 0, r1 = 0;
    auto [runs, weak] = c.Explore(
        [&]() -> std::array<std::function<void()>, 2> {
          x = std::make_unique<model::Atomic>(0);
          y = std::make_unique<model::Atomic>(0);
          r0 = r1 = -1;
          if (mp) {
            return {[&] {
                      x->store(1, std::memory_order_relaxed);
                      y->store(1, k.store);
                    },
                    [&] {
                      r0 = y->load(k.load);
                      r1 = x->load(std::memory_order_relaxed);
                    }};
          }
          return {[&] {
                    x->store(1, k.store);
                    r0 = y->load(k.load);
                  },
                  [&] {
                    y->store(1, k.store);
                    r1 = x->load(k.load);
                  }};
        },
        [&] { return mp ? !(r0 == 1 && r1 == 0) : !(r0 == 0 && r1 == 0); });
    model::checker = nullptr;
    EXPECT_GE(runs, 6);
    EXPECT_EQ(weak > 0, k.weakAllowed) << weak << " of " << runs << " runs weak";
  }
}

constexpr int kRunning = Doorbell::kRunning;
constexpr int kLingering = Doorbell::kLingering;
constexpr int kSleeping = Doorbell::kSleeping;

// The handshake as TicketChan takes it, over the state word `Word`: the
// producer fills a slot with a release store, looks at the consumer with
// the word and wakes it if it sleeps; the consumer, dry, announces its
// linger and looks at the slot, then (the linger over) announces its sleep
// and looks once more before it sleeps. Wrong: it sleeps on a filled slot
// that no one wakes it for.
template <class Word>
std::pair<int, int> checkHandshake() {
  model::Checker c;
  model::checker = &c;
  std::unique_ptr<Word> word;
  std::unique_ptr<model::Atomic> slot;
  bool woken = false, asleep = false;
  auto result = c.Explore(
      [&]() -> std::array<std::function<void()>, 2> {
        word = std::make_unique<Word>();
        slot = std::make_unique<model::Atomic>(0);
        woken = asleep = false;
        return {[&] {
                  slot->store(1, std::memory_order_release);
                  const int st = word->Look();
                  if (st == kSleeping && word->Claim(st)) woken = true;
                },
                [&] {
                  for (int how : {kLingering, kSleeping}) {
                    word->Set(how);
                    if (slot->load() == 1) {
                      word->Set(kRunning);
                      return;
                    }
                  }
                  asleep = true;
                }};
      },
      [&] { return !asleep || woken; });
  model::checker = nullptr;
  return result;
}

// Faults of the kind the model must see: the producer's look a plain load,
// or the consumer's announcement a plain store.
struct LookByLoad : detail::BellWord<model::Atomic> {
  int Look() { return state.load(std::memory_order_relaxed); }
};
struct SetByStore : detail::BellWord<model::Atomic> {
  void Set(int s) { state.store(s); }
};

TEST(LaneModelTest, TheHandshakeLosesNoWakeUpUnderEveryInterleaving) {
  auto [runs, wrong] = checkHandshake<detail::BellWord<model::Atomic>>();
  EXPECT_GT(runs, 20);
  EXPECT_EQ(wrong, 0) << "of " << runs << " runs";
}

TEST(LaneModelTest, TheModelSeesTheLostWakeUpOfAWeakerHandshake) {
  EXPECT_GT(checkHandshake<LookByLoad>().second, 0);
  EXPECT_GT(checkHandshake<SetByStore>().second, 0);
}

}  // namespace
}  // namespace qm::runtime
