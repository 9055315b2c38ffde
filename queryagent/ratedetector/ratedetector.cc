/*
 * Inc adds values to the current bucket and closes that bucket on the first value of any different
 * bucket, earlier or later. HighRate and Rate only read the state those closings leave behind.
 */
#include "queryagent/ratedetector/ratedetector.h"

#include <chrono>

namespace qm::queryagent::ratedetector {

void Detector::Inc(double v, runtime::WallTime t) {
  const std::int64_t s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (s / bucketWidth != currentTime / bucketWidth) {
    // The streak is judged by the average stored at the previous change, so a bucket's own average
    // counts only from the following change on.
    if (previousAvgRate >= threshold) {
      ++iterationsOverThreshold;
    } else {
      iterationsOverThreshold = 0;
    }
    const double avg = numSeconds > 0 ? currentValue / numSeconds : 0;
    decay = avg - previousAvgRate;
    previousAvgRate = avg;
    currentValue = 0;
    numSeconds = 0;
  }
  currentValue += v;
  if (currentTime < s) numSeconds += 1;
  currentTime = s;
}

bool Detector::HighRate() const { return iterationsOverThreshold >= 3 && decay > -0.5; }

double Detector::Rate() const {
  if (HighRate() || previousAvgRate < threshold) return previousAvgRate;
  return threshold - 1;
}

}  // namespace qm::queryagent::ratedetector
