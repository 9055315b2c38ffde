#include "queryagent/filter/audit/audit.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/queryevent/queryevent.h"

namespace qm::queryagent::filter::audit {
namespace {

using namespace std::chrono_literals;
using testing::queryevent::Event;

const runtime::WallTime kT0{1'700'000'000s};
constexpr Result kAudited = kSample | kAudit;
constexpr Result kSameSecond = kAudit | kRateLimited;

TEST(AuditTest, OncePerSecondPerQueryForever) {
  auto f = *New("(?i)^flushall");
  Event e;
  e.queryId = 11;
  e.text = "FLUSHALL";
  EXPECT_EQ(f->Check(kT0, e, kPassthrough), kAudited);
  EXPECT_EQ(f->Check(kT0 + 999ms, e, kPassthrough), kSameSecond);
  // The id stays audited whatever its later texts are, an empty one too.
  e.text = "something else";
  EXPECT_EQ(f->Check(kT0 + 1s, e, kPassthrough), kAudited);
  e.text.clear();
  EXPECT_EQ(f->Check(kT0 + 2s, e, kUnimportant), kUnimportant | kAudited);
  // Another id whose text does not match is left alone.
  e.queryId = 12;
  e.text = "GET k";
  EXPECT_EQ(f->Check(kT0 + 3s, e, kPassthrough), kPassthrough);
  // A second id that matches is audited on its own.
  e.queryId = 13;
  e.text = "flushall async";
  EXPECT_EQ(f->Check(kT0 + 3s, e, kPassthrough), kAudited);
}

TEST(AuditTest, AnEarlierClockStillCountsAsAudited) {
  auto f = *New("x");
  Event e;
  e.queryId = 1;
  e.text = "x";
  EXPECT_EQ(f->Check(kT0 + 5s, e, kPassthrough), kAudited);
  EXPECT_EQ(f->Check(kT0 + 4s, e, kPassthrough), kSameSecond);  // looked up "t or later"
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
  auto f = *New("^SET k.*v$");
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Event e;
    e.queryId = ++id;
    e.text = c.text;
    EXPECT_EQ(f->Check(kT0, e, kPassthrough), c.audited ? kAudited : kPassthrough);
  }
}

TEST(AuditTest, BadPattern) {
  auto f = New("a)");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "Invalid audit pattern: unexpected ): a)");
}

}  // namespace
}  // namespace qm::queryagent::filter::audit
