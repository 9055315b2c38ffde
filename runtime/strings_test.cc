#include "runtime/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::runtime {
namespace {

TEST(StringsTest, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("", ","), V{""});
  EXPECT_EQ(Split("a", ","), V{"a"});
  EXPECT_EQ(Split("a,,b,", ","), (V{"a", "", "b", ""}));
  EXPECT_EQ(Split("ns@(a@(b)", "@("), (V{"ns", "a", "b)"}));
}

TEST(StringsTest, TrimASCIISpace) {
  EXPECT_EQ(TrimASCIISpace(" \t\n\v\f\rx y\r\f\v\n\t "), "x y");
  EXPECT_EQ(TrimASCIISpace("   "), "");
  EXPECT_EQ(TrimASCIISpace("\xc2\xa0x"), "\xc2\xa0x");  // ASCII only
}

}  // namespace
}  // namespace qm::runtime
