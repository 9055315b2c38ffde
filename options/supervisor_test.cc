/*
 * Checks that the supervisor flag needs the variable both set and not empty, and that even "0"
 * counts as set.
 */
#include "options/supervisor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace qm::options {
namespace {

TEST(SupervisorTest, SetAndNotEmpty) {
  unsetenv("__QM_SUPERVISOR");
  EXPECT_FALSE(IsSupervisorChild());
  setenv("__QM_SUPERVISOR", "", 1);
  EXPECT_FALSE(IsSupervisorChild());
  setenv("__QM_SUPERVISOR", "0", 1);
  EXPECT_TRUE(IsSupervisorChild());
  unsetenv("__QM_SUPERVISOR");
}

}  // namespace
}  // namespace qm::options
