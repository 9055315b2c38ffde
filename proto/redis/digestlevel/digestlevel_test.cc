/*
 * Checks that a Level climbs exactly one step from any stored starting mode, and that it leaves a
 * later store alone once at the top. Also checks that raising the shared level turns digests
 * command-only for both a Digester and the free Digest function. TearDown puts back the aggressive
 * mode that all tests share.
 */
#include "proto/redis/digestlevel/digestlevel.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/digest/redis/digest.h"

namespace qm::proto::redis::digestlevel {
namespace {

namespace dr = core::digest::redis;

class DigestLevelTest : public testing::Test {
 protected:
  void TearDown() override { dr::DigestMode.exchange(dr::DigestAggressive); }
};

TEST_F(DigestLevelTest, ClimbsOnceFromAnyStartingMode) {
  // Hexterminator is not on the ladder, yet a fresh Level still reports position 0 and climbs to
  // Cmdonly.
  for (dr::DigestFlags start : {dr::DigestAggressive, dr::DigestHexterminator, dr::DigestCmdonly}) {
    dr::DigestMode.exchange(start);
    Level level;
    EXPECT_EQ(level.Position(), 0);
    EXPECT_TRUE(level.Increase()) << start;
    EXPECT_EQ(dr::DigestMode.load(), dr::DigestCmdonly);
    EXPECT_EQ(level.Position(), 1);
    dr::DigestMode.exchange(dr::DigestHexterminator);  // a later store is left alone
    EXPECT_FALSE(level.Increase());
    EXPECT_EQ(dr::DigestMode.load(), dr::DigestHexterminator);
    EXPECT_EQ(level.Position(), 1);
    level.Reset();
    EXPECT_EQ(level.Position(), 0);
    EXPECT_EQ(dr::DigestMode.load(), dr::DigestAggressive);
  }
}

TEST_F(DigestLevelTest, RaisedLevelMakesCommandOnlyDigests) {
  // The process-wide level may have been raised by another test, so it is reset before the first
  // digest is compared.
  Level& level = RedisLevel();
  level.Reset();
  std::vector<std::string_view> args = {"user:1234"};
  dr::Digester d;
  EXPECT_EQ(d.Digest("GET", args).digest, "get user:?");
  // Increase and Reset are driven through the base interface, the way the rate control calls them.
  DigestLevel& iface = level;
  EXPECT_TRUE(iface.Increase());
  EXPECT_EQ(d.Digest("GET", args).digest, "get ?");
  // The free function reads the same shared mode, so it changes along with the Digester.
  EXPECT_EQ(dr::Digest("GET", args).second, "get ?");
  EXPECT_FALSE(iface.Increase());
  iface.Reset();
  EXPECT_EQ(d.Digest("GET", args).digest, "get user:?");
}

}  // namespace
}  // namespace qm::proto::redis::digestlevel
