/*
 * Implements the clocks and the timing tools built on them. Each clock keeps pending callbacks in
 * a map ordered by due steady time and id, plus an index from id to due time so Cancel can find an
 * entry. SystemClock runs due callbacks on one task that starts on the first Schedule, while
 * FakeClock runs them only inside Advance. Timers and tickers keep shared state with a generation
 * counter: each arming captures the current generation, and Stop or Reset bumps it, so a callback
 * the clock has already taken does nothing. The free functions at the end forward to whichever
 * clock SetClock or ScopedClock injected, falling back to a process-wide SystemClock.
 */
#include "runtime/clock.h"

#include <atomic>
#include <chrono>
#include <exception>

#include "runtime/fault.h"
#include "runtime/task.h"

namespace qm::runtime {

namespace detail {

// The waiter is held by shared_ptr inside the callback, so it stays alive for as long as the clock
// holds that callback.
DeadlineWake::DeadlineWake(Clock& clock, SteadyTime when, std::shared_ptr<Waiter> w)
    : clock_(&clock), id_(clock.Schedule(when, [w = std::move(w)] { w->Wake(); })) {}

// Cancelling here keeps the callback from waking a waiter that has stopped waiting; if the
// callback already ran, Cancel simply returns false.
DeadlineWake::~DeadlineWake() { clock_->Cancel(id_); }

SteadyTime SteadyNow(Clock& clock) { return clock.Steady(); }

}  // namespace detail

// ---- SystemClock

struct SystemClock::Impl {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool started = false;
  uint64_t next_id = 1;
  // Keyed by (due time, id), so two timers due at the same instant both fit and run in scheduling
  // order; begin() is always the earliest.
  std::map<std::pair<SteadyTime, uint64_t>, std::function<void()>> timers;
  // Lets Cancel rebuild the timers key from an id; an entry is in both maps or in neither.
  std::unordered_map<uint64_t, SteadyTime> when;
  Task thread;

  void Run() {
    std::unique_lock lk(mu);
    while (!stopping) {
      if (timers.empty()) {
        cv.wait(lk);
        continue;
      }
      auto first = timers.begin();
      // A copy: Cancel may erase the entry while we wait.
      const SteadyTime due = first->first.first;
      if (std::chrono::steady_clock::now() < due) {
        // This returns early on a notify or a spurious wake, so the loop reads begin() again
        // because the earliest entry may have changed.
        cv.wait_until(lk, due);
        continue;
      }
      // Removed from both maps before unlocking, so a Cancel of a timer that is already running
      // returns false, as the Clock contract says.
      std::function<void()> fn = std::move(first->second);
      when.erase(first->first.second);
      timers.erase(first);
      lk.unlock();
      // A throwing callback is reported; the other timers keep running.
      try {
        fn();
      } catch (...) {
        TaskInfo self;
        self.id = CurrentTaskId();
        self.name = CurrentTaskName();
        ReportTaskFault(self, std::current_exception());
      }
      // Destroys the callback's captures before mu is taken again, so a destructor among them that
      // calls Cancel or Schedule does not block on a lock this thread holds.
      fn = nullptr;
      lk.lock();
    }
  }
};

SystemClock::SystemClock() : impl_(std::make_unique<Impl>()) {}

// Only sets stopping and wakes the task; timers still pending are dropped with Impl and never run.
// Joinable is false when Schedule was never called.
SystemClock::~SystemClock() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.Joinable()) impl_->thread.Join();
}

WallTime SystemClock::Now() { return std::chrono::system_clock::now(); }

SteadyTime SystemClock::Steady() { return std::chrono::steady_clock::now(); }

uint64_t SystemClock::Schedule(SteadyTime when, std::function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->started) {
    // Marked only once the task runs: a start that failed is tried again.
    impl_->thread = Go("clock-timers", [impl = impl_.get()] { impl->Run(); });
    impl_->started = true;
  }
  uint64_t id = impl_->next_id++;
  auto [it, _] = impl_->timers.emplace(std::make_pair(when, id), std::move(fn));
  impl_->when.emplace(id, when);
  // Only a new earliest timer shortens the task's wait; a later one is found when the current wait
  // ends.
  if (it == impl_->timers.begin()) impl_->cv.notify_one();
  return id;
}

bool SystemClock::Cancel(uint64_t id) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->when.find(id);
  if (it == impl_->when.end()) return false;
  // The index supplies the exact key, so erasing needs no scan.
  impl_->timers.erase({it->second, id});
  impl_->when.erase(it);
  return true;
}

// ---- FakeClock

namespace {
constexpr WallTime kFakeStart{std::chrono::seconds(1704067200)};  // 2024-01-01T00:00:00Z
constexpr SteadyTime kFakeSteadyStart{std::chrono::hours(1000)};
}  // namespace

FakeClock::FakeClock() : FakeClock(kFakeStart) {}

// Steady time starts at a fixed point whatever `start` is, so it never depends on the wall time.
FakeClock::FakeClock(WallTime start) : wall_(start), steady_(kFakeSteadyStart) {}

FakeClock::~FakeClock() = default;

WallTime FakeClock::Now() {
  std::lock_guard lk(mu_);
  return wall_;
}

SteadyTime FakeClock::Steady() {
  std::lock_guard lk(mu_);
  return steady_;
}

uint64_t FakeClock::Schedule(SteadyTime when, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_id_++;
    timers_.emplace(std::make_pair(when, id), std::move(fn));
    when_.emplace(id, when);
  }
  // Wakes BlockUntilWaiters, which counts the pending timers.
  changed_.notify_all();
  return id;
}

bool FakeClock::Cancel(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return false;
  timers_.erase({it->second, id});
  when_.erase(it);
  return true;
}

void FakeClock::Advance(Duration d) {
  // mu_ is dropped around each callback, so without this lock a second Advance could move time in
  // between. Example: at steady S with timers at S+1s and S+3s, Advance(2s) fires the first with
  // both times moved 1s, then moves them 1s more; a negative d counts as zero, so only overdue
  // timers fire.
  std::lock_guard serial(advance_mu_);
  std::unique_lock lk(mu_);
  const SteadyTime target = steady_ + std::max(d, Duration::zero());
  // Timers already due (scheduled at or before now) fire here too.
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    auto first = timers_.begin();
    // A timer scheduled in the past fires at the current time, so time never goes backwards; wall
    // time moves by the same step.
    SteadyTime when = std::max(first->first.first, steady_);
    wall_ += when - steady_;
    steady_ = when;
    std::function<void()> fn = std::move(first->second);
    when_.erase(first->first.second);
    timers_.erase(first);
    lk.unlock();
    fn();
    fn = nullptr;
    // begin() is read again after relocking, because the callback may have added a timer inside
    // the window or cancelled the next one.
    lk.lock();
  }
  wall_ += target - steady_;
  steady_ = target;
}

void FakeClock::Set(WallTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

void FakeClock::BlockUntilWaiters(size_t n) {
  std::unique_lock lk(mu_);
  // A real bound, so a test whose task never waits fails instead of hanging.
  if (!changed_.wait_for(lk, std::chrono::seconds(30), [&] { return timers_.size() >= n; })) {
    Panicf("FakeClock: %d waiters expected, %d came", n, timers_.size());
  }
}

size_t FakeClock::Waiters() {
  std::lock_guard lk(mu_);
  return timers_.size();
}

// ---- the injected clock

namespace {

std::atomic<Clock*> g_clock{nullptr};

Clock& SystemDefault() {
  // Never destroyed: detached tasks may read it while the process exits.
  static SystemClock* c = new SystemClock;
  return *c;
}

}  // namespace

// Acquire pairs with the release stores in SetClock and ScopedClock, so a clock set on one thread
// is seen fully built on another.
Clock& GetClock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : SystemDefault();
}

Clock& RealClock() { return SystemDefault(); }

void SetClock(Clock* c) { g_clock.store(c, std::memory_order_release); }

// exchange returns the clock it replaced; nested scopes restore correctly only when they end in
// reverse order.
ScopedClock::ScopedClock(Clock& c) : prev_(g_clock.exchange(&c, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { g_clock.store(prev_, std::memory_order_release); }

// ---- Timer

struct Timer::State {
  Clock* clock;
  std::shared_ptr<Chan<WallTime>> ch;
  // Set only for AfterFunc timers; ch is set only for NewTimer ones.
  std::function<void()> fn;
  std::mutex mu;
  bool armed = false;
  // The clock's id for the current arming, used by Cancel.
  uint64_t id = 0;
  // Bumped by every Stop/Reset, so a fire already under way for an older
  // arming does nothing.
  uint64_t gen = 0;
};

namespace {

void ArmTimer(const std::shared_ptr<Timer::State>& st, Duration d);

// Runs on the clock with the generation captured at arming; a mismatch means Stop or Reset came
// after the clock took this fire.
void FireTimer(const std::shared_ptr<Timer::State>& st, uint64_t gen) {
  std::function<void()> fn;
  {
    std::lock_guard lk(st->mu);
    if (!st->armed || st->gen != gen) return;
    st->armed = false;
    if (st->ch) {
      // Under the lock, so a Reset that follows never sees this stale value.
      st->ch->TrySend(st->clock->Now());
      return;
    }
    // Copied and run after the lock is released, so fn may call Stop or Reset on its own timer.
    fn = st->fn;
  }
  fn();
}

// Called with st->mu held.
void ArmTimer(const std::shared_ptr<Timer::State>& st, Duration d) {
  // Example: gen 3 becomes 4, and a fire captured with 3 is then ignored.
  uint64_t gen = ++st->gen;
  st->armed = true;
  // The callback holds st, so the state lives while the clock holds the timer, even after the
  // Timer handle is dropped.
  st->id = st->clock->Schedule(detail::SteadyAfter(st->clock->Steady(), d),
                               [st, gen] { FireTimer(st, gen); });
}

// A static null pointer, so C() can return a reference for an empty handle.
const std::shared_ptr<Chan<WallTime>>& NoChan() {
  static const std::shared_ptr<Chan<WallTime>> none;
  return none;
}

}  // namespace

const std::shared_ptr<Chan<WallTime>>& Timer::C() const { return st_ ? st_->ch : NoChan(); }

bool Timer::Stop() {
  if (!st_) return false;
  std::lock_guard lk(st_->mu);
  if (!st_->armed) return false;
  st_->armed = false;
  // Bumping gen covers a fire the clock has already taken: Cancel then returns false, but
  // FireTimer sees the new gen and does nothing.
  ++st_->gen;
  st_->clock->Cancel(st_->id);
  return true;
}

bool Timer::Reset(Duration d) {
  if (!st_) return false;
  std::lock_guard lk(st_->mu);
  bool was = st_->armed;
  if (was) st_->clock->Cancel(st_->id);
  if (st_->ch) {
    // Drains the capacity-1 channel, so a fire time from the old arming is not read after
    // re-arming.
    while (st_->ch->TryRecv()) {
    }
  }
  ArmTimer(st_, d);
  return was;
}

Timer Clock::NewTimer(Duration d) {
  auto st = std::make_shared<Timer::State>();
  st->clock = this;
  st->ch = MakeChan<WallTime>(1);
  // ArmTimer expects st->mu held.
  std::lock_guard lk(st->mu);
  ArmTimer(st, d);
  return Timer(st);
}

Timer Clock::AfterFunc(Duration d, std::function<void()> fn) {
  auto st = std::make_shared<Timer::State>();
  st->clock = this;
  st->fn = std::move(fn);
  std::lock_guard lk(st->mu);
  ArmTimer(st, d);
  return Timer(st);
}

std::shared_ptr<Chan<WallTime>> Clock::After(Duration d) {
  auto ch = MakeChan<WallTime>(1);
  // There is no handle, so this can't be cancelled; the callback holds ch and `this`, so the clock
  // must outlive it.
  Schedule(detail::SteadyAfter(Steady(), d), [ch, this] { ch->TrySend(Now()); });
  return ch;
}

// ---- Ticker

struct Ticker::State {
  Clock* clock;
  std::shared_ptr<Chan<WallTime>> ch;
  std::mutex mu;
  bool active = false;
  uint64_t id = 0;
  uint64_t gen = 0;
  Duration period{0};
  // Ticks stay on the grid of start + k*period rather than drifting with each late fire.
  SteadyTime next{};
};

namespace {

void ScheduleTick(const std::shared_ptr<Ticker::State>& st);

void Tick(const std::shared_ptr<Ticker::State>& st, uint64_t gen) {
  std::lock_guard lk(st->mu);
  if (!st->active || st->gen != gen) return;
  SteadyTime now = st->clock->Steady();
  st->next += st->period;
  // A late tick skips the periods already gone rather than firing in a burst.
  if (st->next <= now) st->next += st->period * ((now - st->next) / st->period + 1);
  // Re-armed before sending and still under mu; TrySend drops the tick when the last one is
  // unread.
  ScheduleTick(st);
  st->ch->TrySend(st->clock->Now());
}

// Called with st->mu held.
void ScheduleTick(const std::shared_ptr<Ticker::State>& st) {
  uint64_t gen = st->gen;
  st->id = st->clock->Schedule(st->next, [st, gen] { Tick(st, gen); });
}

void StartTicker(const std::shared_ptr<Ticker::State>& st, Duration d) {
  // Tick divides by the period, so it must be positive.
  if (d <= Duration::zero()) Panic("non-positive interval for NewTicker");
  // A new generation makes any tick already taken for the previous start do nothing.
  ++st->gen;
  st->active = true;
  st->period = d;
  st->next = st->clock->Steady() + d;
  ScheduleTick(st);
}

}  // namespace

Ticker Clock::NewTicker(Duration d) {
  auto st = std::make_shared<Ticker::State>();
  st->clock = this;
  st->ch = MakeChan<WallTime>(1);
  std::lock_guard lk(st->mu);
  StartTicker(st, d);
  return Ticker(st);
}

Ticker& Ticker::operator=(Ticker&& o) noexcept {
  if (this != &o) {
    // The ticker this handle held is stopped before it is replaced, as destroying the handle would
    // do.
    Stop();
    st_ = std::move(o.st_);
  }
  return *this;
}

Ticker::~Ticker() { Stop(); }

const std::shared_ptr<Chan<WallTime>>& Ticker::C() const { return st_ ? st_->ch : NoChan(); }

void Ticker::Stop() {
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  if (!st_->active) return;
  st_->active = false;
  ++st_->gen;
  st_->clock->Cancel(st_->id);
}

void Ticker::Reset(Duration d) {
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  if (st_->active) st_->clock->Cancel(st_->id);
  StartTicker(st_, d);
}

// ---- sleeps

bool Clock::Sleep(Duration d, const Done& stop) { return !stop.WaitFor(d, *this); }

// Waits on a fresh Done that nothing closes, so only the time ends it.
void Clock::Sleep(Duration d) { Done().WaitFor(d, *this); }

// Each reads the injected clock at call time; a timer keeps the clock it was made on even if
// another clock is injected later.
std::shared_ptr<Chan<WallTime>> After(Duration d) { return GetClock().After(d); }
Timer NewTimer(Duration d) { return GetClock().NewTimer(d); }
Timer AfterFunc(Duration d, std::function<void()> fn) {
  return GetClock().AfterFunc(d, std::move(fn));
}
Ticker NewTicker(Duration d) { return GetClock().NewTicker(d); }
bool Sleep(Duration d, const Done& stop) { return GetClock().Sleep(d, stop); }
void Sleep(Duration d) { GetClock().Sleep(d); }

}  // namespace qm::runtime
