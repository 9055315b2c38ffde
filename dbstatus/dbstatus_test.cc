/*
 * Checks on a fake clock that IsAlive is false before any check-point, true up to 14999 ms after
 * one, false at 15 s, and true again after a new check-point.
 */
#include "dbstatus/dbstatus.h"

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/clock.h"

namespace qm::dbstatus {
namespace {

using namespace std::chrono_literals;

TEST(DbStatus, AliveForFifteenSecondsAfterEachCheckPoint) {
  runtime::FakeClock clock;
  runtime::ScopedClock scoped(clock);
  // Clears any check-point left by an earlier test in the same process.
  ResetForTest();
  EXPECT_FALSE(IsAlive());
  SetCheckPoint();
  EXPECT_TRUE(IsAlive());
  clock.Advance(14999ms);
  EXPECT_TRUE(IsAlive());
  clock.Advance(1ms);
  EXPECT_FALSE(IsAlive());
  SetCheckPoint();
  EXPECT_TRUE(IsAlive());
}

}  // namespace
}  // namespace qm::dbstatus
