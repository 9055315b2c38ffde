/*
 * Checks the verdict's text and mark tests, the chain's order, its skipping of absent and dummy
 * entries, its stop at the first drop, and both time conversions.
 */
#include "queryagent/filter/filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "testing/queryevent/queryevent.h"

namespace qm::queryagent::filter {
namespace {

TEST(ResultTest, StringAndTests) {
  struct Case {
    std::uint8_t bits;
    const char* text;
  };
  // 0x24 prints no UNIMPORTANT because IMPORTANT is set; 0x08 prints empty brackets because AUDIT
  // needs the important bit too.
  const Case cases[] = {
      {0x00, "[PASSTHROUGH]"},
      {0x01, "[DROP]"},
      {0x0e, "[SAMPLE|IMPORTANT|AUDIT]"},
      {0x21, "[DROP|UNIMPORTANT]"},
      {0x24, "[IMPORTANT]"},  // unimportant only without IMPORTANT
      {0x08, "[]"},           // the audit bit alone is no audit
      {0x3f, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {0x12, "[SAMPLE|RATELIMITED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Result{c.bits}.String(), c.text) << int(c.bits);
  }
  EXPECT_TRUE(kAudit.Audit());
  EXPECT_FALSE(kAuditBit.Audit());
  EXPECT_TRUE((kUnimportant).Unimportant());
  EXPECT_FALSE((kUnimportant | kImportant).Unimportant());
  EXPECT_EQ((kSample | kImportant).Without(kSample), kImportant);
}

// Records each call and adds its own mark.
struct Marker : Filter {
  // Logs each verdict it receives, so the test sees which filters ran and what each was given.
  explicit Marker(Result m, std::vector<Result>* seen) : mark(m), seen(seen) {}
  Result Check(runtime::WallTime, const Event&, Result r) override {
    seen->push_back(r);
    return r | mark;
  }
  Result mark;
  std::vector<Result>* seen;
};

TEST(FilterChainTest, RunsInOrderAndStopsAtTheFirstDrop) {
  std::vector<Result> seen;
  auto a = std::make_shared<Marker>(kSample, &seen);
  auto b = std::make_shared<Marker>(kDrop, &seen);
  auto c = std::make_shared<Marker>(kImportant, &seen);
  // The nullptr and the DummyFilter are left out, leaving a, b and c.
  auto chain = NewFilterChain({a, nullptr, std::make_shared<DummyFilter>(), b, c});
  EXPECT_EQ(chain->Filters().size(), 3u);

  testing::queryevent::Event e;
  // The verdict handed in is ignored.
  EXPECT_EQ(chain->Check({}, e, kImportant), kSample | kDrop);
  // c never ran because b's DROP ended the chain, and a saw kPassthrough despite the kImportant
  // handed in.
  EXPECT_EQ(seen, (std::vector<Result>{kPassthrough, kSample}));
}

TEST(FilterChainTest, EmptyChainPassesThrough) {
  testing::queryevent::Event e;
  // Even a DROP passed in is discarded when no filter runs.
  EXPECT_EQ(NewFilterChain({})->Check({}, e, kDrop).String(), "[PASSTHROUGH]");
}

TEST(FilterTest, SecondsAndUnixSeconds) {
  using namespace std::chrono_literals;
  EXPECT_DOUBLE_EQ(Seconds(1500ms), 1.5);
  EXPECT_DOUBLE_EQ(Seconds(1000ns), 1e-6);
  // UnixSeconds floors, so 999 ms past a second still counts as that second.
  EXPECT_EQ(UnixSeconds(runtime::WallTime(1700000000999ms)), 1700000000u);
}

}  // namespace
}  // namespace qm::queryagent::filter
