/*
 * Samples each id with a chance that grows with the seconds since the sketch last recorded it,
 * capped at kSamplesPerSecond per second across all ids. Check answers ids already recorded this
 * second from a small table. checkAfresh handles every other case.
 */
#include "queryagent/filter/probability/probability.h"

#include <random>

#include "runtime/random.h"

namespace qm::queryagent::filter::probability {

ProbabilityFilter::ProbabilityFilter(double sampleInterval,
                                     core::stats::sketch::lastseen32::Sketch sketch,
                                     RandomSource random)
    : sampleInterval(sampleInterval), sketch(std::move(sketch)), random(std::move(random)) {}

Result ProbabilityFilter::checkAfresh(std::uint32_t t, std::uint64_t id, Result r) {
  // Any change of second bumps the generation, so every table entry goes stale at once without
  // clearing the array.
  if (t != recordedSecond) {
    recordedSecond = t;
    ++generation;
  }
  Recorded& known = recorded[slot(id)];
  if (known.generation == generation && known.id == id) return r;  // recorded this second
  const std::uint32_t s = sketch.Lookup(id);
  if (s == t) {
    known = {id, generation};
    return r;
  }
  // Unsigned subtraction wraps when t is before s, giving a huge gap. For example, with an
  // interval of 360 and a gap of 180, the draw needs u to be at least 0.5.
  const double gap = static_cast<double>(static_cast<std::uint32_t>(t - s));
  if (r.Unimportant() && gap < sampleInterval) return r;
  if (gap / sampleInterval >= 1 - random()) {
    if (rateLimitTime != t) {
      rateLimitTime = t;
      rateLimitRemaining = kSamplesPerSecond;
    }
    if (rateLimitRemaining > 0) {
      --rateLimitRemaining;
      r = r | kSample;
    }
  }
  // The sketch is written even when the budget denied the sample, so the id is not a first
  // sighting in the next second.
  sketch.Update(id, t);
  known = {id, generation};
  return r;
}

runtime::Result<std::shared_ptr<ProbabilityFilter>> NewIfOn(double sampleInterval,
                                                            std::int64_t capacity,
                                                            RandomSource random) {
  if (!(sampleInterval >= 1) || capacity <= 0) return nullptr;
  auto sketch = core::stats::sketch::lastseen32::NewSketch(capacity);
  if (!sketch) return runtime::Fail(sketch.error());
  if (!random) {
    random = [gen = std::mt19937_64(runtime::RandomSeed()),
              dist = std::uniform_real_distribution<double>(0, 1)]() mutable { return dist(gen); };
  }
  return std::make_shared<ProbabilityFilter>(sampleInterval, std::move(*sketch), std::move(random));
}

runtime::Result<FilterPtr> New(double sampleInterval, std::int64_t capacity, RandomSource random) {
  auto f = NewIfOn(sampleInterval, capacity, std::move(random));
  if (!f) return runtime::Fail(f.error());
  if (*f) return FilterPtr(std::move(*f));
  return std::make_shared<DummyFilter>();
}

}  // namespace qm::queryagent::filter::probability
