#include "runtime/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qm::runtime {
namespace {

TEST(ErrnoTextTest, LowersTheFirstLetterOfAWord) {
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  // An abbreviation is not a word's first letter.
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
}

}  // namespace
}  // namespace qm::runtime
