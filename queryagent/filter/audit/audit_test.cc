#include "queryagent/filter/audit/audit.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/filtercheck/filtercheck.h"

namespace qm::queryagent::filter::audit {
namespace {

using namespace std::chrono_literals;
using testing::filtercheck::FilterCheck;
using testing::filtercheck::kT0;
constexpr Result kAudited = kSample | kAudit;
constexpr Result kSameSecond = kAudit | kRateLimited;

TEST(AuditTest, OncePerSecondPerQueryForever) {
  FilterCheck fx(*New("(?i)^flushall"));
  fx.e.text = "FLUSHALL";
  EXPECT_EQ(fx.check(11, kT0), kAudited);
  EXPECT_EQ(fx.check(11, kT0 + 999ms), kSameSecond);
  // The id stays audited whatever its later texts are, an empty one too.
  fx.e.text = "something else";
  EXPECT_EQ(fx.check(11, kT0 + 1s), kAudited);
  fx.e.text.clear();
  EXPECT_EQ(fx.check(11, kT0 + 2s, kUnimportant), kUnimportant | kAudited);
  // Another id whose text does not match is left alone.
  fx.e.text = "GET k";
  EXPECT_EQ(fx.check(12, kT0 + 3s), kPassthrough);
  // A second id that matches is audited on its own.
  fx.e.text = "flushall async";
  EXPECT_EQ(fx.check(13, kT0 + 3s), kAudited);
}

TEST(AuditTest, AnEarlierClockStillCountsAsAudited) {
  FilterCheck fx(*New("x"));
  fx.e.text = "x";
  EXPECT_EQ(fx.check(1, kT0 + 5s), kAudited);
  EXPECT_EQ(fx.check(1, kT0 + 4s), kSameSecond);  // looked up "t or later"
}

TEST(AuditTest, TextsThatAreNotUTF8MatchLikeValidOnes) {
  struct Case {
    const char* text;
    bool audited;
  };
  const Case cases[] = {
      {"SET k v", true},         {"SET k \x80v", true},  {"SET k \xc3\xa9\xffv", true},
      {"SET k \xe2\x82", false}, {"SET j \x80v", false},
  };
  FilterCheck fx(*New("^SET k.*v$"));
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fx.e.text = c.text;
    EXPECT_EQ(fx.check(++id, kT0), c.audited ? kAudited : kPassthrough);
  }
}

TEST(AuditTest, BadPattern) {
  auto f = New("a)");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "Invalid audit pattern: unexpected ): a)");
}

}  // namespace
}  // namespace qm::queryagent::filter::audit
