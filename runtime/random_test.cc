/*
 * Draws 64 seeds and checks that all differ and that some seed sets a bit in its upper half.
 */
#include "runtime/random.h"

#include <gtest/gtest.h>

#include <set>

namespace qm::runtime {
namespace {

TEST(RandomTest, SeedsDifferAndFillAllBits) {
  std::set<std::uint64_t> seeds;
  std::uint64_t high = 0;
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t s = RandomSeed();
    seeds.insert(s);
    high |= s >> 32;
  }
  EXPECT_EQ(seeds.size(), 64u);
  EXPECT_NE(high, 0u);  // not a 32-bit draw widened
}

}  // namespace
}  // namespace qm::runtime
