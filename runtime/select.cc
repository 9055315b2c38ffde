/*
 * Waits on several sources at once (closed Dones, deadlines on a clock, an optional default) and
 * runs the chosen case's handler. Each case polls its source and can hand a shared waiter to it,
 * so a change wakes the waiting task. Wait polls from a rotating start and takes the default if
 * nothing is ready. Otherwise it watches all cases, polls again after each wake, and unwatches
 * before it runs the winner.
 */
#include "runtime/select.h"

#include <chrono>
#include <optional>

#include "runtime/clock.h"

namespace qm::runtime {

namespace {

// A cheap per-thread generator for the first start of a new Select, so loops
// that build a fresh Select each round still spread their starts.
uint32_t RandomStart() {
  // Seeding from the thread-local's address gives threads different streams; the or'd 1 keeps the
  // xorshift state nonzero, since zero would stay zero.
  thread_local uint32_t x = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&x)) | 1u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

}  // namespace

struct Select::DoneCase final : Case {
  DoneCase(Done d, std::function<void()> f) : done(std::move(d)), fn(std::move(f)) {}
  bool Poll(Select&) override { return done.IsClosed(); }
  void Watch(Select&, const std::shared_ptr<detail::Waiter>& w) override { done.AddWatcher(w); }
  void Unwatch(const std::shared_ptr<detail::Waiter>& w) override { done.RemoveWatcher(w); }
  void Run() override {
    if (fn) fn();
  }
  Done done;
  std::function<void()> fn;
};

struct Select::DeadlineCase final : Case {
  DeadlineCase(std::optional<Duration> rel, SteadyTime at, std::function<void()> f)
      : relative(rel), when(at), fn(std::move(f)) {}
  SteadyTime At(const Select& sel) const {
    // A relative deadline counts from wait_start_, which Wait resets on each call, so reusing a
    // Select restarts it.
    return relative ? detail::SteadyAfter(sel.wait_start_, *relative) : when;
  }
  bool Poll(Select& sel) override { return sel.clock_->Steady() >= At(sel); }
  void Watch(Select& sel, const std::shared_ptr<detail::Waiter>& w) override {
    wake.emplace(*sel.clock_, At(sel), w);
  }
  void Unwatch(const std::shared_ptr<detail::Waiter>&) override { wake.reset(); }
  void Run() override {
    if (fn) fn();
  }
  std::optional<Duration> relative;
  SteadyTime when;
  std::function<void()> fn;
  std::optional<detail::DeadlineWake> wake;
};

struct Select::DefaultCase final : Case {
  explicit DefaultCase(std::function<void()> f) : fn(std::move(f)) {}
  bool Poll(Select&) override { return false; }
  void Watch(Select&, const std::shared_ptr<detail::Waiter>&) override {}
  void Unwatch(const std::shared_ptr<detail::Waiter>&) override {}
  void Run() override {
    if (fn) fn();
  }
  std::function<void()> fn;
};

Select::Select() : Select(GetClock()) {}

Select::Select(Clock& clock) : clock_(&clock), next_start_(RandomStart()) {}

Select::~Select() = default;

Select& Select::OnDone(const Done& done, std::function<void()> fn) {
  cases_.push_back(std::make_unique<DoneCase>(done, std::move(fn)));
  return *this;
}

Select& Select::Deadline(SteadyTime when, std::function<void()> fn) {
  cases_.push_back(std::make_unique<DeadlineCase>(std::nullopt, when, std::move(fn)));
  return *this;
}

Select& Select::Deadline(Duration d, std::function<void()> fn) {
  relative_deadline_ = true;
  cases_.push_back(std::make_unique<DeadlineCase>(d, SteadyTime{}, std::move(fn)));
  return *this;
}

Select& Select::Default(std::function<void()> fn) {
  // Only the index is kept: a second Default overwrites it, while its case stays in the list and
  // never polls ready.
  default_ = static_cast<int>(cases_.size());
  cases_.push_back(std::make_unique<DefaultCase>(std::move(fn)));
  return *this;
}

int Select::PollAll(size_t start) {
  const size_t n = cases_.size();
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    if (cases_[i]->Poll(*this)) return static_cast<int>(i);
  }
  return -1;
}

int Select::Wait() {
  if (cases_.empty()) return -1;
  if (relative_deadline_) wait_start_ = clock_->Steady();
  // Incrementing on each call rotates the first case polled, so a case that is always ready cannot
  // starve the others.
  const size_t start = next_start_++ % cases_.size();
  int idx = PollAll(start);
  if (idx < 0) idx = default_;
  if (idx < 0) {
    // Watch every source, then poll again before each sleep: a change after
    // Watch wakes the waiter, so nothing slips between poll and sleep.
    auto w = std::make_shared<detail::Waiter>();
    // Runs when the watching block ends, so every source drops the waiter before the chosen case
    // runs.
    struct Unwatch {
      Select& sel;
      const std::shared_ptr<detail::Waiter>& w;
      ~Unwatch() {
        for (auto& c : sel.cases_) c->Unwatch(w);
      }
    } unwatch{*this, w};
    for (auto& c : cases_) c->Watch(*this, w);
    auto t0 = std::chrono::steady_clock::now();
    while ((idx = PollAll(start)) < 0) w->Wait();
    // Only sleeping waits are recorded; a first poll that finds a case, or falls to the default,
    // records nothing.
    detail::RecordChanWait(std::chrono::steady_clock::now() - t0);
  }
  cases_[idx]->Run();
  return idx;
}

}  // namespace qm::runtime
