#include "ewma/ewma.h"

namespace qm::ewma {

namespace {
// The age of a SimpleEWMA, in samples.
constexpr double kAge = 30;
// Each the nearest double to its fraction (1 - 2/31 need not be).
constexpr double kDecay = 2.0 / 31;
constexpr double kKeep = 29.0 / 31;
}  // namespace

void SimpleEWMA::Add(double x) {
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = x * kDecay + value_ * kKeep;
  }
}

void VariableEWMA::Add(double x) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += x;
    return;
  }
  if (count_ == kWarmupSamples) {
    count_ = kWarmupSamples + 1;
    value_ /= kWarmupSamples;
  }
  value_ = (1 - decay_) * value_ + decay_ * x;
}

void VariableEWMA::Set(double v) {
  value_ = v;
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

double VariableEWMA::Value() const { return count_ > kWarmupSamples ? value_ : 0; }

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
  if (!age || *age == kAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (*age + 1));
}

}  // namespace qm::ewma
