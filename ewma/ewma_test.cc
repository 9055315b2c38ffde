#include "ewma/ewma.h"

#include <gtest/gtest.h>

namespace qm::ewma {
namespace {

TEST(EwmaTest, SimpleTakesTheFirstSampleWholeThenWeighsByAge30) {
  SimpleEWMA a;
  a.Add(5);
  EXPECT_EQ(a.Value(), 5);
  a.Add(36);
  EXPECT_DOUBLE_EQ(a.Value(), 36 * 2.0 / 31 + 5 * 29.0 / 31);

  // A sample that leaves the value at exactly 0 makes the next one whole again.
  SimpleEWMA z;
  z.Add(0);
  EXPECT_EQ(z.Value(), 0);
  z.Add(3);
  EXPECT_EQ(z.Value(), 3);
  z.Set(-2);
  EXPECT_EQ(z.Value(), -2);
}

TEST(EwmaTest, VariableReadsZeroThroughTheWarmUp) {
  const double decay = 1.0 / 3;
  VariableEWMA a(decay);
  for (int i = 0; i < 10; ++i) {
    a.Add(4);
    EXPECT_EQ(a.Value(), 0) << "sample " << i + 1;
  }
  a.Add(10);
  EXPECT_DOUBLE_EQ(a.Value(), 4 * (1 - decay) + 10 * decay);
  a.Add(1);
  EXPECT_DOUBLE_EQ(a.Value(), (4 * (1 - decay) + 10 * decay) * (1 - decay) + decay);

  // The warm-up mean is of its ten samples, not of their last.
  VariableEWMA b(decay);
  for (int i = 1; i <= 10; ++i) b.Add(i);
  b.Add(5.5);
  EXPECT_DOUBLE_EQ(b.Value(), 5.5);
}

TEST(EwmaTest, VariableSetEndsTheWarmUp) {
  VariableEWMA a(0.5);
  a.Add(100);
  a.Set(7);
  EXPECT_EQ(a.Value(), 7);
  a.Add(1);
  EXPECT_DOUBLE_EQ(a.Value(), 4);
}

TEST(EwmaTest, NewMovingAverageChoosesByAge) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  // Age 5: decay 2 / 6, seen in the first blended sample.
  auto v = NewMovingAverage(5);
  ASSERT_NE(dynamic_cast<VariableEWMA*>(v.get()), nullptr);
  for (int i = 0; i < 10; ++i) v->Add(4);
  v->Add(10);
  EXPECT_DOUBLE_EQ(v->Value(), 6);
  EXPECT_NE(dynamic_cast<VariableEWMA*>(NewMovingAverage(30.5).get()), nullptr);
}

}  // namespace
}  // namespace qm::ewma
