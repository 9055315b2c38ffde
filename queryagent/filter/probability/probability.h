// Probability sampling: a query is sampled with a chance that grows with the
// time since it was last seen, and always once it has been silent for the
// sample interval. At most five such samples are taken in any one second.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "queryagent/filter/filter.h"
#include "runtime/error.h"

namespace qm::queryagent::filter::probability {

// Uniform numbers in [0, 1).
using RandomSource = std::function<double()>;

inline constexpr std::uint32_t kSamplesPerSecond = 5;

class ProbabilityFilter final : public Filter {
 public:
  ProbabilityFilter(double sampleInterval, core::stats::sketch::lastseen32::Sketch sketch,
                    RandomSource random);
  // Adds SAMPLE when the draw succeeds and the second's budget lasts. An id
  // already recorded this second is answered here, inline where the type is
  // known.
  Result Check(runtime::WallTime now, const Event& e, Result r) override {
    const std::uint32_t t = UnixSeconds(now);
    const std::uint64_t id = e.QueryID();
    if (t == recordedSecond) {
      const Recorded& known = recorded[slot(id)];
      if (known.generation == generation && known.id == id) return r;
    }
    return checkAfresh(t, id, r);
  }

 private:
  double sampleInterval;
  core::stats::sketch::lastseen32::Sketch sketch;  // last second each id was recorded
  std::uint32_t rateLimitTime = 0;
  std::uint32_t rateLimitRemaining = 0;
  RandomSource random;

  // Ids whose cells are known to hold the current second, so that their
  // next events in it skip the sketch. Within one second every write is of
  // that second, so such an id keeps reading it; a new second (or a clock
  // step back) starts a new generation and forgets them all.
  struct Recorded {
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
  };
  static constexpr std::size_t kRecordedBits = 8;
  std::array<Recorded, std::size_t{1} << kRecordedBits> recorded{};
  std::uint32_t recordedSecond = 0;
  std::uint64_t generation = 1;

  static std::size_t slot(std::uint64_t id) {
    return (id * 0x9e3779b97f4a7c15ULL) >> (64 - kRecordedBits);
  }
  // Check past the recorded ids, for second t.
  Result checkAfresh(std::uint32_t t, std::uint64_t id, Result r);
};

// The filter for "sample-interval" seconds and "max-sample-slots" ids as its
// own type: null when the interval is not at least 1 or the capacity not
// above 0; the sketch's refusal when the capacity is too large. `random`
// defaults to a seeded pseudo-random source.
runtime::Result<std::shared_ptr<ProbabilityFilter>> NewIfOn(double sampleInterval,
                                                            std::int64_t capacity,
                                                            RandomSource random = {});
// The same as a chain's entry: a DummyFilter where NewIfOn gives null.
runtime::Result<FilterPtr> New(double sampleInterval, std::int64_t capacity,
                               RandomSource random = {});

}  // namespace qm::queryagent::filter::probability
