#include "queryagent/filter/long_running/long_running.h"

#include <chrono>

namespace qm::queryagent::filter::long_running {

Result LongRunningFilter::Check(runtime::WallTime, const Event& e, Result r) {
  runtime::Duration d = e.Duration();
  if (Seconds(d) > threshold) return r | kSample | kImportant;
  if (d == runtime::Duration::zero() || d == std::chrono::nanoseconds(1000)) return r | kUnimportant;
  return r;
}

FilterPtr New(double thresholdSeconds) {
  if (!(thresholdSeconds > 0)) return std::make_shared<DummyFilter>();
  return std::make_shared<LongRunningFilter>(thresholdSeconds);
}

}  // namespace qm::queryagent::filter::long_running
