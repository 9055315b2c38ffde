// Long-running queries are important samples; events whose duration is the
// placeholder of an untimed query are of little interest.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "queryagent/filter/filter.h"

namespace qm::queryagent::filter::long_running {

class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds);
  // SAMPLE and IMPORTANT above the threshold; UNIMPORTANT for a duration of
  // exactly 0 or 1000 ns (what the Redis handler records for durations it
  // cannot trust).
  // Here, so that a caller that knows the type inlines it.
  Result Check(runtime::WallTime, const Event& e, Result r) override {
    runtime::Duration d = e.Duration();
    if (!never && d.count() >= firstAbove) return r | kSample | kImportant;
    if (d == runtime::Duration::zero() || d == std::chrono::nanoseconds(1000))
      return r | kUnimportant;
    return r;
  }

 private:
  double threshold;
  // The shortest duration, in nanoseconds, that Seconds() puts above the
  // threshold (none: INT64_MAX and `never`). Seconds() grows with the
  // duration, so comparing nanoseconds gives its answer without the
  // divisions.
  std::int64_t firstAbove = 0;
  bool never = false;
};

// The filter for "sample-min-family-time" as its own type; null unless
// above 0.
std::shared_ptr<LongRunningFilter> NewIfOn(double thresholdSeconds);
// The same as a chain's entry: a DummyFilter unless above 0.
FilterPtr New(double thresholdSeconds);

}  // namespace qm::queryagent::filter::long_running
