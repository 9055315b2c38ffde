// Exponentially weighted moving averages: a simple one with a fixed weight
// (an age of 30 samples) and one of any age that reads 0 until it has seen
// ten samples.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace qm::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual void Set(double v) = 0;
  virtual double Value() const = 0;
};

// Weight 2/31 for each new sample; the first sample (any sample while the
// value is exactly 0) is taken whole.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double x) override;
  void Set(double v) override { value_ = v; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// Weight `decay` for each new sample after a warm-up of ten, whose mean is
// the starting value.
class VariableEWMA final : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double x) override;
  // Also ends the warm-up.
  void Set(double v) override;
  double Value() const override;

 private:
  static constexpr uint8_t kWarmupSamples = 10;
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;  // samples seen in the warm-up; kWarmupSamples + 1 once warm
};

// A SimpleEWMA for no age or an age of exactly 30, else a VariableEWMA with
// decay 2 / (age + 1).
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = std::nullopt);

}  // namespace qm::ewma
