/*
 * Checks the prime table against a known count of set bits and its first bits, and GetPrimesFrom
 * against a table of starts and counts, including starts between primes, near the end of the table
 * and past it.
 */
#include "core/stats/sketch/lastseen/lastseen.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

namespace qm::core::stats::sketch::lastseen {
namespace {

using V = std::vector<std::uint32_t>;

TEST(PrimesTest, TableHoldsExactlyTheOddPrimes) {
  std::size_t count = 0;
  // Popcount over every word counts the marked odd numbers; 2 has no bit of its own, so this count
  // leaves it out.
  for (std::uint64_t w : Primes()) count += std::popcount(w);
  EXPECT_EQ(count, 114034u);
  // 1 is not marked; 3 is; 9 is not.
  EXPECT_EQ(Primes()[0] & 0b11111, 0b01110u);
}

TEST(PrimesTest, GetPrimesFrom) {
  struct Case {
    std::uint32_t from;
    std::size_t n;
    V want;
  };
  // After 1497985 only six primes remain in the table, so that result is short, and from 1498098
  // on none remain below kPrimeLimit.
  const Case cases[] = {
      {0, 7, {2, 3, 5, 7, 11, 13, 17}},
      {2, 2, {2, 3}},
      {3, 2, {3, 5}},
      {4, 3, {5, 7, 11}},
      {183, 7, {191, 193, 197, 199, 211, 223, 227}},
      {1497983, 7, {1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
      {1497985, 7, {1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
      {1498098, 7, {}},
      {kPrimeLimit, 7, {}},
      {0xffffffff, 1, {}},
      {5, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " n=" << c.n);
    EXPECT_EQ(GetPrimesFrom(c.from, c.n), c.want);
  }
}

}  // namespace
}  // namespace qm::core::stats::sketch::lastseen
