// Whether something happens too often for too long: values are summed in
// 90-second buckets aligned to the Unix epoch, each finished bucket becomes
// an average per active second, and the rate is high once three bucket
// changes in a row found the stored average at or above the threshold and
// the latest average did not fall by half a unit or more.
#pragma once

#include <cstdint>

#include "runtime/duration.h"

namespace qm::queryagent::ratedetector {

inline constexpr std::int64_t kBucketWidth = 90;

// No lock: its owner uses it from one task.
class Detector {
 public:
  explicit Detector(double threshold) : threshold(threshold) {}

  // Counts `v` at time `t`. A bucket is finished only by the first value of
  // a later bucket, so silent buckets are skipped.
  void Inc(double v, runtime::WallTime t);
  bool HighRate() const;
  // The last finished bucket's average once the rate is high; before that
  // never at or above the threshold (threshold - 1 in its place).
  double Rate() const;

  double Threshold() const { return threshold; }
  double PreviousAvgRate() const { return previousAvgRate; }
  double Decay() const { return decay; }
  std::int64_t IterationsOverThreshold() const { return iterationsOverThreshold; }

 private:
  double threshold;
  std::int64_t bucketWidth = kBucketWidth;
  std::int64_t currentTime = 0;  // Unix seconds of the last value
  double currentValue = 0;       // sum of the current bucket
  double numSeconds = 0;         // active seconds of the current bucket
  double previousAvgRate = 0;
  double decay = 0;
  std::int64_t iterationsOverThreshold = 0;
};

inline Detector New(double threshold) { return Detector(threshold); }

}  // namespace qm::queryagent::ratedetector
