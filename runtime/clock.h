// The injectable clock: wall time for stamps, steady time for intervals, and
// the timers, tickers and sleeps built on it. Every wait in runtime/ reads
// the injected clock, so tests drive long waits instantly with FakeClock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "runtime/chan.h"
#include "runtime/done.h"
#include "runtime/duration.h"

namespace qm::runtime {

class Timer;
class Ticker;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  virtual SteadyTime Steady() = 0;

  // The waiting primitive: runs `fn` once Steady() reaches `when`, on a
  // clock thread (or inside FakeClock::Advance), never under a clock lock.
  // `fn` must be short and must not block. Returns an id for Cancel.
  virtual uint64_t Schedule(SteadyTime when, std::function<void()> fn) = 0;
  // True when the timer was removed before it started to run.
  virtual bool Cancel(uint64_t id) = 0;

  // A channel that receives the wall time once, `d` from now.
  std::shared_ptr<Chan<WallTime>> After(Duration d);
  // Timer with a channel C() that receives the fire time once.
  Timer NewTimer(Duration d);
  // Timer that runs `fn` (a short, non-blocking function) on the clock.
  Timer AfterFunc(Duration d, std::function<void()> fn);
  // Channel of ticks every `d`; ticks are dropped while the reader is behind.
  Ticker NewTicker(Duration d);
  // Sleeps `d`; false (early) when `stop` closes first.
  bool Sleep(Duration d, const Done& stop);
  void Sleep(Duration d);
};

// The process clock: system_clock and steady_clock, timers on one thread.
class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  WallTime Now() override;
  SteadyTime Steady() override;
  uint64_t Schedule(SteadyTime when, std::function<void()> fn) override;
  bool Cancel(uint64_t id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A clock that moves only when told. Advance fires the due timers in time
// order, each seeing Now()/Steady() at its own fire time, with no lock held,
// so callbacks may schedule (a ticker re-arms) or cancel timers.
class FakeClock final : public Clock {
 public:
  // Starts at `start` wall time (default 2024-01-01T00:00:00Z).
  FakeClock();
  explicit FakeClock(WallTime start);
  ~FakeClock() override;

  WallTime Now() override;
  SteadyTime Steady() override;
  uint64_t Schedule(SteadyTime when, std::function<void()> fn) override;
  bool Cancel(uint64_t id) override;

  // Moves both times forward by `d`, firing every timer that falls due.
  void Advance(Duration d);
  // Sets the wall time (a jump); steady time and timers are not moved.
  void Set(WallTime t);
  // Waits (really) until at least `n` timers or sleepers are pending: a test
  // calls it before Advance so the waiting task has armed its timer. A fault
  // after 30 real seconds without them.
  void BlockUntilWaiters(size_t n);
  // Pending timers and sleepers.
  size_t Waiters();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::mutex advance_mu_;  // one Advance at a time
  WallTime wall_;
  SteadyTime steady_;
  uint64_t next_id_ = 1;
  std::map<std::pair<SteadyTime, uint64_t>, std::function<void()>> timers_;
  std::unordered_map<uint64_t, SteadyTime> when_;
};

// The injected process clock (a SystemClock until SetClock).
Clock& GetClock();
// The process's system clock, whatever clock is injected: for test peers
// that must keep real time while the code under test runs on a fake one.
Clock& RealClock();
// Replaces the process clock; nullptr restores the system clock. The caller
// keeps `c` alive while it is set.
void SetClock(Clock* c);

// Sets a clock for one scope (tests), restoring the previous one after.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* prev_;
};

// A one-shot timer. Dropping the handle does not stop it. Timers and tickers
// must not outlive their clock.
class Timer {
 public:
  Timer() = default;
  // Receives the fire time; null for an AfterFunc timer.
  const std::shared_ptr<Chan<WallTime>>& C() const;
  // True when this call stopped the timer before it fired.
  bool Stop();
  // Re-arms the timer `d` from now, discarding a fire time not yet received;
  // true when it was still pending.
  bool Reset(Duration d);

  struct State;  // shared with the clock's callback

 private:
  friend class Clock;
  explicit Timer(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// A periodic ticker; stopped when the handle is destroyed.
class Ticker {
 public:
  Ticker() = default;
  Ticker(Ticker&&) noexcept = default;
  Ticker& operator=(Ticker&& o) noexcept;
  ~Ticker();
  // Capacity 1: a tick that finds the last one unread is dropped.
  const std::shared_ptr<Chan<WallTime>>& C() const;
  void Stop();
  // New period from now on.
  void Reset(Duration d);

  struct State;  // shared with the clock's callback

 private:
  friend class Clock;
  explicit Ticker(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// The same on the injected clock.
std::shared_ptr<Chan<WallTime>> After(Duration d);
Timer NewTimer(Duration d);
Timer AfterFunc(Duration d, std::function<void()> fn);
Ticker NewTicker(Duration d);
bool Sleep(Duration d, const Done& stop);
void Sleep(Duration d);

}  // namespace qm::runtime
