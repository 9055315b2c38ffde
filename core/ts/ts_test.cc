/*
 * Pins RandomlyWithin and RandomlyWithinNext to known results and checks that a whole period
 * shares one choice, that only the first salt matters, that sums wrap in 32 bits and that a zero
 * period faults; then checks Now against a fake clock and Time by formatting.
 */
#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "runtime/clock.h"
#include "runtime/fault.h"

namespace qm::core::ts {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RandomlyWithin, KnownChoices) {
  // MD5 of four zero bytes begins f1 d3 ff 84: 0xf1d3ff84 % 60 == 44.
  EXPECT_EQ(RandomlyWithinNext(0, 60), 44u);
  // 150 lies in the period that starts at 120, so it gets RandomlyWithinNext(120, 60, {7}), which
  // is 177.
  EXPECT_EQ(RandomlyWithin(150, 60, {7}), 177u);
  EXPECT_EQ(RandomlyWithin(180, 60, {7}), 198u);
  EXPECT_EQ(RandomlyWithinNext(120, 60, {7}), 177u);
}

TEST(RandomlyWithin, SameSecondForTheWholePeriod) {
  for (Ts t = 120; t < 180; ++t) {
    EXPECT_EQ(RandomlyWithin(t, 60, {7}), 177u) << t;
  }
}

TEST(RandomlyWithin, OnlyTheFirstSaltCounts) {
  for (Ts t : {Ts{0}, Ts{150}, Ts{1709647629}}) {
    EXPECT_EQ(RandomlyWithin(t, 60, {7, 1, 2, 3}), RandomlyWithin(t, 60, {7})) << t;
    EXPECT_EQ(RandomlyWithinNext(t, 60, {9, 9}), RandomlyWithinNext(t, 60, {9})) << t;
  }
}

TEST(RandomlyWithin, WrapsAroundTheTopOfTheRange) {
  // Start plus salt and start plus offset both wrap in 32 bits.
  const Ts top = 0xFFFFFFF0u;
  // 0xFFFFFFF0 plus the salt 0x10 wraps to 0, so the hash input is that of t 0 with no salt, and
  // the offset 44 added to top wraps to 28.
  EXPECT_EQ(RandomlyWithinNext(top, 60, {0x10}), RandomlyWithinNext(0, 60) + top);
  Ts r = RandomlyWithinNext(top, 60, {0x10});
  EXPECT_EQ(static_cast<Ts>(r - top) < 60u, true);
}

TEST(RandomlyWithin, ZeroPeriodIsAFault) {
  EXPECT_THROW(RandomlyWithinNext(5, 0), runtime::Fault);
  EXPECT_THROW(RandomlyWithin(5, 0, {1}), runtime::Fault);
}

TEST(Now, WholeSecondsOfTheProcessClockInThirtyTwoBits) {
  runtime::FakeClock clock;
  runtime::ScopedClock use(clock);
  // The 999 milliseconds are floored away.
  clock.Set(runtime::WallTime(seconds(1709647629) + milliseconds(999)));
  EXPECT_EQ(Now(), 1709647629u);
  // Past 2106 the count keeps only its low 32 bits.
  clock.Set(runtime::WallTime(seconds((std::int64_t{1} << 32) + 5)));
  EXPECT_EQ(Now(), 5u);
}

TEST(Time, IsTheInstantOfTheStamp) {
  EXPECT_EQ(Time(0), runtime::WallTime{});
  EXPECT_EQ(runtime::FormatTime(Time(0), "2006-01-02 15:04:05", true), "1970-01-01 00:00:00");
  EXPECT_EQ(runtime::FormatTime(Time(1709647629), "2006-01-02 15:04:05", true),
            "2024-03-05 14:07:09");
}

}  // namespace
}  // namespace qm::core::ts
