/*
 * Drives the minute limiter through FilterCheck with ids, times offset from a whole minute, and
 * results. It covers the budget refill, one ordinary sample per id per minute, the separate audit
 * budget, results that are left alone, and construction off or refused.
 */
#include "queryagent/filter/limit/limit.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/filtercheck/filtercheck.h"

namespace qm::queryagent::filter::limit {
namespace {

using namespace std::chrono_literals;
using testing::filtercheck::FilterCheck;

// A whole minute (1700000040 = 28333334 * 60).
const runtime::WallTime kMinute{1'700'000'040s};
constexpr Result kWanted = kSample | kImportant;
// What a refused kWanted becomes: SAMPLE is removed, RATELIMITED is added, and IMPORTANT is kept.
constexpr Result kLimited = kImportant | kRateLimited;

TEST(LimitTest, BudgetPerMinute) {
  FilterCheck fx(*New(2));
  EXPECT_EQ(fx.check(1, kMinute, kWanted), kWanted);
  EXPECT_EQ(fx.check(2, kMinute + 10s, kWanted), kWanted);
  // Ids 1 and 2 spent the budget of 2, so id 3 is refused even at second 59 of the same minute.
  EXPECT_EQ(fx.check(3, kMinute + 59s, kWanted), kLimited);
  // The next minute refills the budget.
  EXPECT_EQ(fx.check(3, kMinute + 60s, kWanted), kWanted);
  EXPECT_EQ(fx.check(4, kMinute + 61s, kWanted), kWanted);
  // In the next minute, ids 3 and 4 spent the refilled budget of 2, so id 5 is refused.
  EXPECT_EQ(fx.check(5, kMinute + 62s, kWanted), kLimited);
}

TEST(LimitTest, OneOrdinarySamplePerQueryPerMinute) {
  FilterCheck fx(*New(10));
  EXPECT_EQ(fx.check(1, kMinute, kWanted), kWanted);
  EXPECT_EQ(fx.check(1, kMinute + 30s, kWanted), kLimited);  // budget left, same id
  EXPECT_EQ(fx.check(2, kMinute + 31s, kWanted), kWanted);   // no budget spent above
  EXPECT_EQ(fx.check(1, kMinute + 60s, kWanted), kWanted);
}

TEST(LimitTest, AuditsHaveTheirOwnBudgetAndNoPerQueryLimit) {
  FilterCheck fx(*New(2));
  const Result audit = kWanted | kAuditBit;
  EXPECT_EQ(fx.check(1, kMinute, audit), audit);
  EXPECT_EQ(fx.check(1, kMinute + 1s, audit), audit);
  // The third audit exceeds the audit budget of 2. The repeated id 1 was allowed because audits
  // skip the sketch.
  EXPECT_EQ(fx.check(1, kMinute + 2s, audit), audit.Without(kSample) | kRateLimited);
  // The ordinary budget is untouched.
  EXPECT_EQ(fx.check(1, kMinute + 3s, kWanted), kWanted);
  EXPECT_EQ(fx.check(2, kMinute + 4s, kWanted), kWanted);
}

TEST(LimitTest, LeavesOtherResultsAlone) {
  FilterCheck fx(*New(1));
  for (Result r : {kPassthrough, kSample, kImportant, kUnimportant | kSample, kDrop}) {
    // Repeated three times in one minute with a budget of 1. None of these results reaches
    // checkImportant, so none spends the budget.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fx.check(1, kMinute, r), r) << r.String();
  }
  EXPECT_EQ(fx.check(1, kMinute, kWanted), kWanted);  // the budget is still whole
}

TEST(LimitTest, OffOrRefused) {
  for (std::int64_t b : {0, -5}) {
    EXPECT_NE(dynamic_cast<DummyFilter*>(New(b)->get()), nullptr) << b;
  }
  // One past the sketch's maximum capacity makes NewSketch fail, and New returns that error.
  EXPECT_FALSE(New(core::stats::sketch::lastseen32::kMaxCapacity + 1).has_value());
}

}  // namespace
}  // namespace qm::queryagent::filter::limit
