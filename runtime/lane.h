// The waits and wake-ups of a lock-free ring between tasks, whose consumer
// polls: the consumer's doorbell, which producers ring only while it sleeps;
// a producer's wait for room; and the real-time linger of a consumer that ran
// dry. The rings themselves (what a slot holds, how room is counted) belong
// to their users.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "runtime/done.h"
#include "runtime/duration.h"

namespace qm::runtime {

namespace detail {
// Real time, whatever clock is injected: lingers are a cost knob, not a timer.
SteadyTime RealSteady();
void RealNap(Duration d);
}  // namespace detail

// A consumer that ran dry waiting a little for a fuller batch: naps `step`
// of real time at most total/step times and calls `ready` after each nap;
// true as soon as it returns true. What is bounded is the number of looks: a
// nap may run over. A cost knob, never a timer of the agent, which belongs
// on the injected clock.
template <class Ready>
bool Linger(Duration total, Duration step, Ready&& ready) {
  for (Duration waited{0}; waited < total; waited += step) {
    detail::RealNap(step);
    if (ready()) return true;
  }
  return false;
}

// Calls `ready` until it returns true or `bound` of real time has passed,
// napping `step` between calls: a wait for something that may never come (a
// lock held by a writer stuck for good) where the injected clock may stand.
template <class Ready>
bool PollFor(Duration bound, Duration step, Ready&& ready) {
  const SteadyTime until = detail::RealSteady() + bound;
  while (!ready()) {
    if (detail::RealSteady() >= until) return false;
    detail::RealNap(step);
  }
  return true;
}

// A polling consumer's sleep and its producers' way to end it. The consumer
// says what it is doing; a producer that has published rings, which wakes it
// only from its sleep (a running or lingering consumer looks for itself), so
// a steady stream costs its producers no wake-up.
class Doorbell {
 public:
  enum State : int { kRunning = 0, kLingering = 1, kSleeping = 2 };

  Doorbell();
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // The consumer: what it does from now on. Set kSleeping (or kLingering)
  // before its last look for work, so a producer that publishes after that
  // look sees it.
  void Set(State s) { state_.store(s); }
  State Get() const { return static_cast<State>(state_.load()); }
  // The consumer: sleeps until rung, nudged or woken at the time of WakeAt;
  // a wake that came since the last Sleep ends it at once.
  void Sleep() { waiter_->Wait(); }
  // The consumer: one wake at `at` on the injected clock, kept (not armed
  // anew) while it asks for the same time on the same clock.
  void WakeAt(SteadyTime at);
  // No wake stays armed: a test's clock may go once nothing is due.
  void CancelWake();

  // A producer, after publishing: wakes a sleeping consumer.
  void Ring() {
    if (const int s = state_.load(); s == kSleeping) wake(s);
  }
  // A producer about to wait for the consumer: wakes a lingering one too.
  void Nudge() { wake(state_.load()); }

 private:
  void wake(int seen);

  std::atomic<int> state_{kRunning};
  const std::shared_ptr<detail::Waiter> waiter_;
  std::optional<detail::DeadlineWake> deadline_;
  SteadyTime deadlineAt_{};
  Clock* deadlineClock_ = nullptr;
};

// A producer's wait for room in a ring it shares with one consumer. The
// producer waits until its slot fits; the consumer, once it has freed room,
// wakes a waiting producer when enough is free. Counted and profiled as a
// channel wait.
class RoomWait {
 public:
  // The producer: returns once `fits()` holds. `nudge` runs before each
  // sleep, to wake a consumer that may be idle.
  template <class Fits, class Nudge>
  void Wait(Fits&& fits, Nudge&& nudge) {
    const SteadyTime t0 = detail::RealSteady();
    for (;;) {
      waiting_.store(true);
      if (fits()) break;
      nudge();
      room_.Wait();
    }
    waiting_.store(false);
    detail::RecordChanWait(detail::RealSteady() - t0);
  }

  // The consumer, after freeing room: wakes a waiting producer once
  // `enough()` holds. Waking it at every free let it refill a little and
  // wait again, a wait and a wake each time.
  template <class Enough>
  void Free(Enough&& enough) {
    if (waiting_.load() && enough()) {
      waiting_.store(false);
      room_.Wake();
    }
  }

 private:
  std::atomic<bool> waiting_{false};
  detail::Waiter room_;
};

}  // namespace qm::runtime
