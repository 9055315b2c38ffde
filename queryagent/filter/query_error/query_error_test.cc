/*
 * Checks that the error filter adds SAMPLE and IMPORTANT for an error text or for warnings, and
 * otherwise returns its input unchanged.
 */
#include "queryagent/filter/query_error/query_error.h"

#include <gtest/gtest.h>

#include "testing/queryevent/queryevent.h"

namespace qm::queryagent::filter::query_error {
namespace {

TEST(ErrorFilterTest, Rules) {
  struct Case {
    const char* error;
    std::uint32_t warnings;
    Result want;
  };
  const Case cases[] = {
      {"", 0, kUnimportant},
      {"ERR wrong type", 0, kUnimportant | kSample | kImportant},
      {"", 2, kUnimportant | kSample | kImportant},
  };
  auto f = New();
  for (const auto& c : cases) {
    testing::queryevent::Event e;
    e.error = c.error;
    e.warnings = c.warnings;
    // The input kUnimportant survives in every expected result, showing that the filter only adds
    // bits.
    EXPECT_EQ(f->Check({}, e, kUnimportant), c.want) << c.error << c.warnings;
  }
}

}  // namespace
}  // namespace qm::queryagent::filter::query_error
