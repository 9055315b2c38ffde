/*
 * Checks the length and lower-case hex alphabet of ids for several byte counts and for the
 * default, and that 1000 default ids are all distinct.
 */
#include "core/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qm::core::uuid {
namespace {

bool LowerHex(const std::string& s) {
  // An empty string passes, which the n = 0 case relies on.
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Rand, LengthAndAlphabet) {
  struct Case {
    std::size_t n;
    std::size_t digits;
  };
  for (auto c : {Case{16, 32}, Case{4, 8}, Case{1, 2}, Case{0, 0}}) {
    std::string id = Rand(c.n);
    EXPECT_EQ(id.size(), c.digits) << c.n;
    EXPECT_TRUE(LowerHex(id)) << id;
  }
  std::string id = Rand();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(LowerHex(id)) << id;
}

TEST(Rand, IdsDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(Rand());
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace qm::core::uuid
