// The waits and wake-ups of a ring between tasks, whose consumer polls: the
// consumer's doorbell, which producers ring only while it sleeps; a
// producer's wait for room; the real-time linger of a consumer that ran
// dry, and on one processor the senders' pause that ends it. The rings
// themselves (what a slot holds, how room is counted) belong to their
// users: the asynchronous workers' lanes, TicketChan and Chan.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "runtime/done.h"
#include "runtime/duration.h"
#include "runtime/procs.h"

namespace qm::runtime {

namespace detail {
// Real time, whatever clock is injected: lingers are a cost knob, not a timer.
SteadyTime RealSteady();
void RealNap(Duration d);

// The hook of a batch receive that has none.
struct NoHook {
  void operator()() const {}
};

// The pause of a queue's senders, on one processor. There a receiver cannot
// run while a sender does, so a dry receiver that lingers for a fuller
// batch waits in vain for the senders' pace: what it should wait for is
// their pause. Once a sender has flushed ("nothing more for now"), a linger
// there lasts up to `longest` and the next Flush ends it. With more
// processors Flush does nothing.
class SoloPause {
 public:
  static constexpr std::chrono::microseconds kLongest{5000};

  explicit SoloPause(std::chrono::microseconds longest = kLongest) : longest_(longest) {}

  // A sender's Flush: true on one processor, where the queue then ends the
  // linger of a receiver that has values waiting.
  bool Flush() {
    if (Processors() != 1) return false;
    if (!flushed_.load(std::memory_order_relaxed)) flushed_.store(true, std::memory_order_relaxed);
    return true;
  }
  // Whether a dry receiver lingers for the senders' pause.
  bool Solo() const { return flushed_.load(std::memory_order_relaxed) && Processors() == 1; }
  // How long a dry receiver that would linger `usual` lingers.
  std::chrono::nanoseconds Linger(std::chrono::nanoseconds usual) const {
    return Solo() ? std::max<std::chrono::nanoseconds>(usual, longest_) : usual;
  }
  std::chrono::microseconds Longest() const { return longest_; }

 private:
  const std::chrono::microseconds longest_;
  std::atomic<bool> flushed_{false};  // a sender flushes
};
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

namespace detail {

// A doorbell's state word and every step taken on it, over the atomic int
// `Atomic`: std::atomic<int> here, and a model of memory in the model
// check of lane_test.cc, which runs these very steps. 0 is running.
//
// Every write of the state is a read-modify-write, so a producer whose
// stores into its ring are release stores only can look with one more:
// either its look reads the consumer's announcement of its sleep (and wakes
// it), or the announcement reads from the look, comes after it in the
// state's order, and the consumer's last look at the ring sees what was
// published.
template <class Atomic>
struct BellWord {
  Atomic state{0};

  void Set(int s) { state.exchange(s); }
  int Get() const { return state.load(); }
  int Look() { return state.fetch_add(0, std::memory_order_acq_rel); }
  // From `seen` to running: true when this call made the change, whose
  // maker wakes the consumer.
  bool Claim(int seen) {
    while (seen != 0) {
      if (state.compare_exchange_weak(seen, 0)) return true;
    }
    return false;
  }
};

}  // namespace detail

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
  void Set(State s) { word_.Set(s); }
  State Get() const { return static_cast<State>(word_.Get()); }
  // The consumer: sleeps until rung, nudged or woken at the time of WakeAt;
  // a wake that came since the last Sleep ends it at once.
  void Sleep() { waiter_->Wait(); }
  // The same, for at most `d` of real time (a linger: a cost knob, never a
  // timer of the agent). True when woken.
  bool SleepFor(std::chrono::nanoseconds d) { return waiter_->WaitFor(d); }
  // The consumer: one wake at `at` on the injected clock, kept (not armed
  // anew) while it asks for the same time on the same clock.
  void WakeAt(SteadyTime at);
  // No wake stays armed: a test's clock may go once nothing is due.
  void CancelWake();

  // A producer, after publishing with sequentially consistent stores:
  // wakes a sleeping consumer.
  void Ring() {
    if (const int s = word_.Get(); s == kSleeping) Wake(s);
  }
  // A producer, after publishing with release stores only: what the
  // consumer does, read with the one step that orders those stores before
  // the consumer's next look (see BellWord). The producer decides whether
  // to Wake it.
  State Look() { return static_cast<State>(word_.Look()); }
  // Wakes a consumer seen `seen` (lingering or sleeping), unless it is
  // running again already.
  void Wake(int seen) {
    if (word_.Claim(seen)) waiter_->Wake();
  }
  // A producer about to wait for the consumer: wakes a lingering one too.
  void Nudge() { Wake(word_.Get()); }

 private:
  detail::BellWord<std::atomic<int>> word_;
  const std::shared_ptr<detail::Waiter> waiter_;
  std::optional<detail::DeadlineWake> deadline_;
  SteadyTime deadlineAt_{};
  Clock* deadlineClock_ = nullptr;
};
static_assert(Doorbell::kRunning == 0, "BellWord takes 0 for running");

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
