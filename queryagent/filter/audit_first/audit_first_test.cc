/*
 * Checks the hourly audit of query-and-user pairs, the key's byte layout for short and long users,
 * and the sketch's refusal of bad capacities.
 */
#include "queryagent/filter/audit_first/audit_first.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/ident/ident.h"
#include "testing/filtercheck/filtercheck.h"

namespace qm::queryagent::filter::audit_first {
namespace {

using namespace std::chrono_literals;
using testing::filtercheck::FilterCheck;
using testing::filtercheck::kT0;
constexpr Result kAudited = kSample | kAudit;

TEST(AuditFirstTest, OnceAnHourPerQueryAndUser) {
  FilterCheck fx(*New(7500));
  EXPECT_EQ(fx.check(42, kT0), kAudited);
  EXPECT_EQ(fx.check(42, kT0 + 3599s), kPassthrough);  // renews the hour
  EXPECT_EQ(fx.check(42, kT0 + 3599s + 3599s), kPassthrough);
  // Each passthrough renewed the hour, so only a full 3600 s gap after the last sighting at 7198 s
  // audits again.
  EXPECT_EQ(fx.check(42, kT0 + 3599s + 3599s + 3600s), kAudited);
  // Another user of the same query is a first sighting of its own.
  fx.e.user = "alice";
  EXPECT_EQ(fx.check(42, kT0 + 3599s + 3599s + 3600s), kAudited);
  // One second later the new pair is still within its own hour.
  EXPECT_EQ(fx.check(42, kT0 + 3599s + 3599s + 3601s), kPassthrough);
}

TEST(AuditFirstTest, KeyIsTheIdOfTheBigEndianIdAndTheUser) {
  const std::uint8_t bytes[] = {0, 0, 0, 0, 0, 0, 1, 2, 'b', 'o', 'b'};
  EXPECT_EQ(AuditFirst::Key(0x102, "bob"), core::ident::IDFromBytes(bytes));
  std::string longUser(300, 'u');
  // A 300-byte user exceeds the 64-byte stack array and takes the heap path; the explicit length
  // of 8 keeps the leading zero bytes in the string.
  std::string all = std::string("\0\0\0\0\0\0\x01\x02", 8) + longUser;
  EXPECT_EQ(AuditFirst::Key(0x102, longUser), core::ident::IDFromString(all));
}

TEST(AuditFirstTest, RefusedCapacity) {
  EXPECT_FALSE(New(-1).has_value());
  EXPECT_FALSE(New(core::stats::sketch::lastseen32::kMaxCapacity + 1).has_value());
}

}  // namespace
}  // namespace qm::queryagent::filter::audit_first
