// Done: a close-only broadcast signal, and the small wait primitives that
// channels, Select, timers and sleeps share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/duration.h"

namespace qm::runtime {

class Clock;
Clock& GetClock();

namespace detail {

// One sleeper's wake-up flag. Sources (channels, Done signals, clock timers)
// hold it by shared_ptr and call Wake(); a wake that comes before Wait() is
// kept, so "register with every source, check, then Wait" loses nothing.
class Waiter {
 public:
  void Wake() {
    {
      std::lock_guard lk(mu_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  // Returns once woken since the previous Wait(), and clears the wake.
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return woken_; });
    woken_ = false;
  }
  // The same, giving up after `d` of real time: a cost knob (how long a
  // consumer lingers for a fuller batch), never a timer of the agent, which
  // belongs on the injected clock. True when woken.
  bool WaitFor(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu_);
    const bool woken = cv_.wait_for(lk, d, [this] { return woken_; });
    woken_ = false;
    return woken;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Wakes `w` once `clock` reaches the steady time `when`; disarmed on
// destruction. The clock's callback holds only the shared Waiter, so the
// owner may go away while the callback runs.
class DeadlineWake {
 public:
  DeadlineWake(Clock& clock, SteadyTime when, std::shared_ptr<Waiter> w);
  ~DeadlineWake();
  DeadlineWake(const DeadlineWake&) = delete;
  DeadlineWake& operator=(const DeadlineWake&) = delete;

 private:
  Clock* clock_;
  uint64_t id_;
};

// t + d, held at SteadyTime::max() instead of overflowing.
inline SteadyTime SteadyAfter(SteadyTime t, Duration d) {
  if (d > SteadyTime::max() - t) return SteadyTime::max();
  return t + d;
}

// clock.Steady(), for headers that only see Clock declared.
SteadyTime SteadyNow(Clock& clock);

// A channel or Select wait that had to block, at its waiting site: counted,
// and recorded in the block profile when that is on (waitprof.h).
void RecordChanWait(Duration waited);

}  // namespace detail

// Close-only broadcast: once Close() is called every current and future
// waiter sees it. Copies share one signal, so pass it by value or reference
// to every task that must stop together; a default-made Done is a new,
// open signal.
class Done {
 public:
  Done();

  // Idempotent; wakes every waiter.
  void Close() const;
  bool IsClosed() const { return st_->closed.load(std::memory_order_acquire); }
  void Wait() const;
  // True once closed; false when `d` passes first on the injected clock.
  bool WaitFor(Duration d) const;
  bool WaitFor(Duration d, Clock& clock) const;
  // The same with an absolute steady time on `clock`.
  bool WaitUntil(SteadyTime deadline, Clock& clock) const;

  // A descriptor that turns readable once the signal closes and stays so,
  // for waits that poll() sockets too. Made on first use and owned by the
  // signal: valid while any copy of it lives. Never read it.
  int PollFd() const;

  // For Select and friends: `w` is woken when the signal closes. Returns
  // false (and keeps nothing) when it is already closed.
  bool AddWatcher(const std::shared_ptr<detail::Waiter>& w) const;
  void RemoveWatcher(const std::shared_ptr<detail::Waiter>& w) const;

  // Same signal (copies of one Done).
  friend bool operator==(const Done& a, const Done& b) { return a.st_ == b.st_; }

 private:
  struct State {
    ~State();
    std::atomic<bool> closed{false};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<detail::Waiter>> watchers;
    int fd = -1;  // the eventfd of PollFd, under mu
  };
  std::shared_ptr<State> st_;
};

inline Done MakeDone() { return Done(); }

// A std::mutex that counts contended locks and the time spent waiting for
// them, and records them in the block and mutex profiles when those are on
// (a BasicLockable/Lockable: use with std::lock_guard, std::unique_lock and
// std::condition_variable_any).
class Mutex {
 public:
  void lock();
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Process-wide blocking counters: channel operations that had to wait, and
// Mutex locks that found the lock held.
struct Contention {
  uint64_t chan_waits = 0;
  Duration chan_wait_time{0};
  uint64_t mutex_waits = 0;
  Duration mutex_wait_time{0};
};
Contention ContentionStats();

}  // namespace qm::runtime
