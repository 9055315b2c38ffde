#include "dbstatus/dbstatus.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "runtime/clock.h"

namespace qm::dbstatus {

namespace {

std::mutex mu;
// Steady time, as Go measures elapsed time on the monotonic reading.
std::optional<runtime::SteadyTime> checkPoint;

}  // namespace

void SetCheckPoint() {
  auto now = runtime::GetClock().Steady();
  std::lock_guard lk(mu);
  checkPoint = now;
}

bool IsAlive() {
  auto now = runtime::GetClock().Steady();
  std::lock_guard lk(mu);
  if (!checkPoint) return false;
  return std::chrono::duration<double>(now - *checkPoint).count() < 15;
}

void ResetForTest() {
  std::lock_guard lk(mu);
  checkPoint.reset();
}

}  // namespace qm::dbstatus
