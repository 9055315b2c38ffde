/*
 * Turns a threshold in seconds into the smallest nanosecond count that Seconds() places above it.
 * A binary search over the whole int64 range finds it, so Check compares integers only. NewIfOn
 * and New refuse thresholds not above 0.
 */
#include "queryagent/filter/long_running/long_running.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <numeric>

namespace qm::queryagent::filter::long_running {

LongRunningFilter::LongRunningFilter(double thresholdSeconds) : threshold(thresholdSeconds) {
  auto above = [&](std::int64_t ns) { return Seconds(runtime::Duration(ns)) > threshold; };
  std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  if (above(lo)) {
    firstAbove = lo;
    return;
  }
  if (!above(hi)) {
    firstAbove = hi;
    never = true;
    return;
  }
  // above(lo) is false and above(hi) true throughout.
  while (static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) > 1) {
    const std::int64_t mid = std::midpoint(lo, hi);
    (above(mid) ? hi : lo) = mid;
  }
  firstAbove = hi;
}

std::shared_ptr<LongRunningFilter> NewIfOn(double thresholdSeconds) {
  if (!(thresholdSeconds > 0)) return nullptr;
  return std::make_shared<LongRunningFilter>(thresholdSeconds);
}

FilterPtr New(double thresholdSeconds) {
  if (auto f = NewIfOn(thresholdSeconds)) return f;
  return std::make_shared<DummyFilter>();
}

}  // namespace qm::queryagent::filter::long_running
