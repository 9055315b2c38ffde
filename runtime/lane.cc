/*
 * Supplies the real-time clock and nap that lingers use, and arms the doorbell's single wake at a
 * time on the injected clock.
 */
#include "runtime/lane.h"

#include <thread>

#include "runtime/clock.h"

namespace qm::runtime {

namespace detail {

SteadyTime RealSteady() { return std::chrono::steady_clock::now(); }

void RealNap(Duration d) { std::this_thread::sleep_for(d); }

}  // namespace detail

Doorbell::Doorbell() : waiter_(std::make_shared<detail::Waiter>()) {}

Doorbell::~Doorbell() = default;

void Doorbell::WakeAt(SteadyTime at) {
  Clock& clock = GetClock();
  // Asking again for the same time on the same clock keeps the armed wake, so the clock holds one
  // waiter, not a fresh one per call.
  if (deadline_ && deadlineAt_ == at && deadlineClock_ == &clock) return;
  deadline_.reset();
  deadline_.emplace(clock, at, waiter_);
  deadlineAt_ = at;
  deadlineClock_ = &clock;
}

void Doorbell::CancelWake() { deadline_.reset(); }

}  // namespace qm::runtime
