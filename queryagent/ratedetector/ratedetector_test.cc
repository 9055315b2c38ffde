#include "queryagent/ratedetector/ratedetector.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qm::queryagent::ratedetector {
namespace {

using namespace std::chrono_literals;

// A bucket boundary: 1699999920 = 18888888 * 90.
const runtime::WallTime kB0{1'699'999'920s};

runtime::WallTime at(std::int64_t bucket, std::int64_t second) {
  return kB0 + std::chrono::seconds(bucket * kBucketWidth + second);
}

// Counts `v` once in every second of the bucket.
void fill(Detector& d, std::int64_t bucket, double v) {
  for (std::int64_t s = 0; s < kBucketWidth; ++s) d.Inc(v, at(bucket, s));
}

TEST(DetectorTest, NewDetector) {
  Detector d = New(10);
  EXPECT_EQ(d.Rate(), 0);
  EXPECT_FALSE(d.HighRate());
}

TEST(DetectorTest, OneBucketAloneNeverRaisesTheRate) {
  Detector d(10);
  for (int i = 0; i < 90; ++i) d.Inc(1e6, at(0, i));
  EXPECT_EQ(d.Rate(), 0);
  EXPECT_FALSE(d.HighRate());
}

TEST(DetectorTest, SteadyHighRateFromTheFifthBucketOn) {
  Detector d(10);
  for (std::int64_t b = 0; b < 4; ++b) {
    fill(d, b, 20);
    EXPECT_FALSE(d.HighRate()) << b;
  }
  // At the end of the 4th bucket the stored average is 20, reported as 9.
  EXPECT_EQ(d.PreviousAvgRate(), 20);
  EXPECT_EQ(d.Rate(), 9);
  d.Inc(20, at(4, 0));
  EXPECT_TRUE(d.HighRate());
  EXPECT_EQ(d.Rate(), 20);
  EXPECT_EQ(d.IterationsOverThreshold(), 3);
}

TEST(DetectorTest, AFallOfHalfAUnitOrMoreIsNoHighRate) {
  Detector d(10);
  fill(d, 0, 20);
  fill(d, 1, 20);
  fill(d, 2, 20);
  // 19.4 on average in the 4th bucket.
  for (std::int64_t s = 0; s < 90; ++s) d.Inc(s < 54 ? 19 : 20, at(3, s));
  d.Inc(20, at(4, 0));
  EXPECT_NEAR(d.Decay(), -0.6, 1e-9);
  EXPECT_EQ(d.IterationsOverThreshold(), 3);
  EXPECT_FALSE(d.HighRate());
  EXPECT_EQ(d.Rate(), 9);
}

TEST(DetectorTest, AverageIsPerActiveSecond) {
  Detector d(10);
  d.Inc(0, at(0, 0));
  d.Inc(900, at(1, 30));  // one active second
  d.Inc(0, at(2, 0));
  EXPECT_EQ(d.PreviousAvgRate(), 900);
}

TEST(DetectorTest, TimeMovingBack) {
  Detector d(1000);
  d.Inc(0, at(0, 0));
  d.Inc(10, at(1, 10));
  d.Inc(10, at(1, 5));   // same bucket, earlier: no new active second
  d.Inc(10, at(1, 6));   // forward again: active
  d.Inc(0, at(2, 0));
  EXPECT_EQ(d.PreviousAvgRate(), 15);  // 30 over 2 active seconds
  d.Inc(7, at(0, 3));  // an earlier bucket is a bucket change like any other
  EXPECT_EQ(d.PreviousAvgRate(), 0);
}

TEST(DetectorTest, SilenceMakesOneBucketChange) {
  Detector d(10);
  for (std::int64_t b = 0; b < 4; ++b) fill(d, b, 20);
  d.Inc(20, at(4, 0));
  ASSERT_EQ(d.IterationsOverThreshold(), 3);
  // Ten minutes of nothing, then one value.
  d.Inc(20, at(4, 0) + 10min);
  EXPECT_EQ(d.IterationsOverThreshold(), 4);
  EXPECT_EQ(d.PreviousAvgRate(), 20);  // the bucket of the single value above
  EXPECT_TRUE(d.HighRate());
}

}  // namespace
}  // namespace qm::queryagent::ratedetector
