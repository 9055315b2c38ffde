#include "queryagent/filter/probability/probability.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/filtercheck/filtercheck.h"

namespace qm::queryagent::filter::probability {
namespace {

using namespace std::chrono_literals;
using testing::filtercheck::kT0;

struct Fixture : testing::filtercheck::FilterCheck {
  explicit Fixture(double interval = 360) {
    f = *New(interval, 7500, [this] { return u; });
  }
  double u = 0;  // the next draw
};

TEST(ProbabilityTest, FirstSightingSamplesAndTheSameSecondDoesNothing) {
  Fixture fx;
  fx.u = 0;  // the hardest draw: succeeds only when the gap reaches the interval
  EXPECT_EQ(fx.check(1, kT0), kSample);
  EXPECT_EQ(fx.check(1, kT0 + 500ms), kPassthrough);
  EXPECT_EQ(fx.check(1, kT0 + 1s), kPassthrough);  // recorded, not drawn lucky
}

TEST(ProbabilityTest, ChanceGrowsWithTheGap) {
  // The draw succeeds when gap / interval >= 1 - u.
  struct Case {
    std::chrono::seconds gap;
    double u;
    bool sampled;
  };
  const Case cases[] = {
      {36s, 0.95, true},  {36s, 0.85, false}, {180s, 0.5, true},
      {179s, 0.5, false}, {359s, 0.0, false}, {360s, 0.0, true},
      {3600s, 0.0, true}, {1s, 0.999, true},  {1s, 0.99, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.gap.count() << "s u=" << c.u);
    Fixture fx;
    fx.check(9, kT0);
    fx.u = c.u;
    EXPECT_EQ(fx.check(9, kT0 + c.gap), c.sampled ? kSample : kPassthrough);
  }
}

TEST(ProbabilityTest, FiveSamplesASecondAcrossAllQueries) {
  Fixture fx;
  for (std::uint64_t id = 1; id <= 5; ++id) EXPECT_EQ(fx.check(id, kT0), kSample) << id;
  EXPECT_EQ(fx.check(6, kT0), kPassthrough);  // no budget: not rate-limited either
  EXPECT_EQ(fx.check(7, kT0 + 1s), kSample);  // a new second, a new budget
  // The sixth id was recorded all the same: its next second is no first sighting.
  EXPECT_EQ(fx.check(6, kT0 + 1s), kPassthrough);
}

// More ids in one second than the filter remembers ids recorded in it, so
// that some share a place there (whatever places they take): each id is
// still recorded in its own right. Each is looked at again first thing in
// a second of its own, within the interval: none is a first sighting.
TEST(ProbabilityTest, IdsSharingThePlaceOfTheSecondsRecordsAreEachRecorded) {
  Fixture fx;
  constexpr std::uint64_t kIds = 300;
  for (std::uint64_t id = 1; id <= kIds; ++id) fx.check(id, kT0);
  for (std::uint64_t id = 1; id <= kIds; ++id) {
    const auto at = kT0 + std::chrono::seconds(id);
    ASSERT_EQ(fx.check(id, at), kPassthrough) << "id " << id << " was never recorded";
  }
}

TEST(ProbabilityTest, UnimportantEventsWithinTheIntervalAreLeftAlone) {
  Fixture fx;
  fx.check(3, kT0);
  fx.u = 0.999;  // would succeed
  EXPECT_EQ(fx.check(3, kT0 + 10s, kUnimportant), kUnimportant);
  // The id's second was not renewed: the gap is now counted from kT0.
  fx.u = 0;
  EXPECT_EQ(fx.check(3, kT0 + 360s, kUnimportant), kUnimportant | kSample);
  // Important events are never unimportant.
  fx.u = 0.999;
  EXPECT_EQ(fx.check(3, kT0 + 361s, kUnimportant | kImportant),
            kUnimportant | kImportant | kSample);
}

TEST(ProbabilityTest, AClockStepBackForgetsWhatTheSecondRecorded) {
  Fixture fx;
  EXPECT_EQ(fx.check(1, kT0 + 1s), kSample);
  EXPECT_EQ(fx.check(1, kT0 + 1s), kPassthrough);
  // Stepped back: the gap wraps round, as long as any, and the id is
  // recorded at the earlier second.
  EXPECT_EQ(fx.check(1, kT0), kSample);
  // Forward again, the id is one second old, not recorded in this second.
  fx.u = 0.999;
  EXPECT_EQ(fx.check(1, kT0 + 1s), kSample);
}

TEST(ProbabilityTest, OffOrRefused) {
  for (auto [interval, cap] : {std::pair{0.5, 7500}, {360.0, 0}, {360.0, -1}}) {
    auto f = New(interval, cap);
    ASSERT_TRUE(f.has_value());
    EXPECT_NE(dynamic_cast<DummyFilter*>(f->get()), nullptr) << interval << " " << cap;
  }
  auto big = New(360, core::stats::sketch::lastseen32::kMaxCapacity + 1);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "NewSketch unsupported size");
}

}  // namespace
}  // namespace qm::queryagent::filter::probability
