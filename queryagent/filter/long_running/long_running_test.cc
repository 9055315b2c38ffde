#include "queryagent/filter/long_running/long_running.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/queryevent/queryevent.h"

namespace qm::queryagent::filter::long_running {
namespace {

using namespace std::chrono_literals;

TEST(LongRunningTest, Rules) {
  struct Case {
    double threshold;
    runtime::Duration d;
    Result want;
  };
  const Case cases[] = {
      {1, 5ms, kPassthrough},
      {1, 1000ns, kUnimportant},  // what a Redis event of 1 s or more carries
      {1, 0ns, kUnimportant},
      {1, 1001ns, kPassthrough},
      {1, 1s, kPassthrough},  // not above
      {1, 1s + 1ns, kSample | kImportant},
      {0.001, 5ms, kSample | kImportant},
      {0.000001, 1000ns, kUnimportant},  // 1e-6 is not above 1e-6
      {0.3, 300ms, kPassthrough},        // a threshold with no exact binary form
      {0.3, 300ms + 1ns, kSample | kImportant},
      {2.5, 2s + 500ms, kPassthrough},
      {2.5, 2s + 500ms + 1ns, kSample | kImportant},
      {1, -5s, kPassthrough},
      {1e30, runtime::Duration::max(), kPassthrough},  // no duration is that long
  };
  for (const auto& c : cases) {
    testing::queryevent::Event e;
    e.duration = c.d;
    auto f = New(c.threshold);
    EXPECT_EQ(f->Check({}, e, kPassthrough), c.want) << c.threshold << " " << c.d.count();
  }
}

TEST(LongRunningTest, ThresholdZeroOrBelowIsNoFilter) {
  for (double t : {0.0, -1.0}) {
    EXPECT_NE(dynamic_cast<DummyFilter*>(New(t).get()), nullptr) << t;
  }
}

}  // namespace
}  // namespace qm::queryagent::filter::long_running
