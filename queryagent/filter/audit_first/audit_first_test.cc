#include "queryagent/filter/audit_first/audit_first.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/ident/ident.h"
#include "testing/queryevent/queryevent.h"

namespace qm::queryagent::filter::audit_first {
namespace {

using namespace std::chrono_literals;
using testing::queryevent::Event;

const runtime::WallTime kT0{1'700'000'000s};
constexpr Result kAudited = kSample | kAudit;

TEST(AuditFirstTest, OnceAnHourPerQueryAndUser) {
  auto f = *New(7500);
  Event e;
  e.queryId = 42;
  EXPECT_EQ(f->Check(kT0, e, kPassthrough), kAudited);
  EXPECT_EQ(f->Check(kT0 + 3599s, e, kPassthrough), kPassthrough);  // renews the hour
  EXPECT_EQ(f->Check(kT0 + 3599s + 3599s, e, kPassthrough), kPassthrough);
  EXPECT_EQ(f->Check(kT0 + 3599s + 3599s + 3600s, e, kPassthrough), kAudited);
  // Another user of the same query is a first sighting of its own.
  e.user = "alice";
  EXPECT_EQ(f->Check(kT0 + 3599s + 3599s + 3600s, e, kPassthrough), kAudited);
  EXPECT_EQ(f->Check(kT0 + 3599s + 3599s + 3601s, e, kPassthrough), kPassthrough);
}

TEST(AuditFirstTest, KeyIsTheIdOfTheBigEndianIdAndTheUser) {
  const std::uint8_t bytes[] = {0, 0, 0, 0, 0, 0, 1, 2, 'b', 'o', 'b'};
  EXPECT_EQ(AuditFirst::Key(0x102, "bob"), core::ident::IDFromBytes(bytes));
  std::string longUser(300, 'u');
  std::string all = std::string("\0\0\0\0\0\0\x01\x02", 8) + longUser;
  EXPECT_EQ(AuditFirst::Key(0x102, longUser), core::ident::IDFromString(all));
}

TEST(AuditFirstTest, RefusedCapacity) {
  EXPECT_FALSE(New(-1).has_value());
  EXPECT_FALSE(New(core::stats::sketch::lastseen32::kMaxCapacity + 1).has_value());
}

}  // namespace
}  // namespace qm::queryagent::filter::audit_first
