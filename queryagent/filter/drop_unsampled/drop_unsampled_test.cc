#include "queryagent/filter/drop_unsampled/drop_unsampled.h"

#include <gtest/gtest.h>

#include "testing/queryevent/queryevent.h"

namespace qm::queryagent::filter::drop_unsampled {
namespace {

// Table test: a verdict without SAMPLE gains DROP and keeps its other marks, and one with SAMPLE
// comes back unchanged.
TEST(DropUnsampledTest, DropsWhatIsNotSampled) {
  struct Case {
    Result in, out;
  };
  const Case cases[] = {
      {kPassthrough, kDrop},
      {kSample, kSample},
      {kSample | kImportant, kSample | kImportant},
      {kImportant | kRateLimited, kImportant | kRateLimited | kDrop},  // sample taken away
      {kUnimportant, kUnimportant | kDrop},
  };
  // The filter never reads the event, so a default one serves every case.
  testing::queryevent::Event e;
  auto f = New();
  // String names the input verdict when a case fails.
  for (const auto& c : cases) EXPECT_EQ(f->Check({}, e, c.in), c.out) << c.in.String();
}

}  // namespace
}  // namespace qm::queryagent::filter::drop_unsampled
