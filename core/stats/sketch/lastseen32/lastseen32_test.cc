/*
 * Tests the row lengths NewSketch chooses, its refusals, how Update, Lookup and LookupAndUpdate
 * treat cells, sharing between copies, collisions in one row and in every row, and String's
 * layout.
 */
#include "core/stats/sketch/lastseen32/lastseen32.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace qm::core::stats::sketch::lastseen32 {
namespace {

using Mods = std::array<std::uint32_t, kRows>;

TEST(SketchTest, RowsForCapacities) {
  struct Case {
    std::int64_t capacity;
    Mods rows;
  };
  const Case cases[] = {
      {0, {2, 3, 5, 7, 11, 13, 17}},
      {120, {173, 179, 181, 191, 193, 197, 199}},
      {128, {191, 193, 197, 199, 211, 223, 227}},
      {7500, {10723, 10729, 10733, 10739, 10753, 10771, 10781}},
      {kMaxCapacity, {1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    auto s = NewSketch(c.capacity);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Moduli(), c.rows);
  }
}

TEST(SketchTest, RefusesCapacitiesTheTableCannotSize) {
  for (std::int64_t c : {std::int64_t{-1}, kMaxCapacity + 1, std::int64_t{1} << 40}) {
    SCOPED_TRACE(c);
    auto s = NewSketch(c);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "NewSketch unsupported size");
    EXPECT_TRUE(s.error().Is(ErrUnsupportedSize()));
  }
}

TEST(SketchTest, UpdateLookupAndReset) {
  auto s = *NewSketch(128);
  EXPECT_EQ(s.Lookup(42), 0u);
  // Every cell starts at 0, so this Update reports false; the next one finds all seven cells set.
  EXPECT_FALSE(s.Update(42, 100));
  EXPECT_EQ(s.Lookup(42), 100u);
  EXPECT_TRUE(s.Update(42, 7));  // all seven cells were set
  EXPECT_EQ(s.Lookup(42), 7u);

  // LookupAndUpdate returns the minimum before writing: 7 for key 42, and 0 for the unwritten 43,
  // whose cells it then sets to 9.
  EXPECT_EQ(s.LookupAndUpdate(42, 9), 7u);
  EXPECT_EQ(s.LookupAndUpdate(43, 9), 0u);
  EXPECT_EQ(s.Lookup(43), 9u);

  // Copies share the cells.
  Sketch copy = s;
  copy.Reset();
  EXPECT_EQ(s.Lookup(42), 0u);
}

TEST(SketchTest, LookupComparesUnsigned) {
  auto s = *NewSketch(128);
  // Lookup starts its minimum at UINT32_MAX, so a stored 0xffffffff comes back unchanged.
  s.Update(5, 0xffffffff);
  EXPECT_EQ(s.Lookup(5), 0xffffffffu);
}

TEST(SketchTest, CollisionInOneRowIsCorrectedByTheOthers) {
  auto s = *NewSketch(7500);
  const std::uint64_t a = 1000;
  // Moduli()[0] is 10723 here, so b is 11723.
  const std::uint64_t b = a + s.Moduli()[0];  // shares a's cell in row 0 only
  s.Update(a, 100);
  EXPECT_FALSE(s.Update(b, 200));  // six of b's cells were empty
  // a reads 100 because six of its cells still hold 100 and the minimum passes over the shared
  // 200.
  EXPECT_EQ(s.Lookup(a), 100u);
  EXPECT_EQ(s.Lookup(b), 200u);
  // A key that never was written reads 0 even when one of its cells is set.
  EXPECT_EQ(s.Lookup(a + 2 * std::uint64_t{s.Moduli()[0]}), 0u);
}

TEST(SketchTest, CollisionInEveryRowIsNotCorrected) {
  auto s = *NewSketch(0);  // rows 2 to 17: their product is 510510
  s.Update(1, 100);
  // 1 + 510510 leaves the same remainder as 1 in every row, so it overwrites all seven cells and
  // key 1 reads 300.
  s.Update(1 + 510510, 300);
  EXPECT_EQ(s.Lookup(1), 300u);
}

TEST(SketchTest, String) {
  auto s = *NewSketch(0);
  // Key 3 lands at index 3 mod each modulus: 1 in the row of 2, 0 in the row of 3, and 3 in every
  // larger row.
  s.Update(3, 9);
  EXPECT_EQ(s.String(),
            "Modulus 2: [0 9]\n"
            "Modulus 3: [9 0 0]\n"
            "Modulus 5: [0 0 0 9 0]\n"
            "Modulus 7: [0 0 0 9 0 0 0]\n"
            "Modulus 11: [0 0 0 9 0 0 0 0 0 0 0]\n"
            "Modulus 13: [0 0 0 9 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 0 0 9 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
}

}  // namespace
}  // namespace qm::core::stats::sketch::lastseen32
