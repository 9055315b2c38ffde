/*
 * Checks that only nonzero ids mapped to true become important samples, that New copies the map,
 * and that an unusable map yields a DummyFilter.
 */
#include "queryagent/filter/debug_queries/debug_queries.h"

#include <gtest/gtest.h>

#include "testing/queryevent/queryevent.h"

namespace qm::queryagent::filter::debug_queries {
namespace {

TEST(DebugQueriesTest, ListedIdsAreImportantSamples) {
  std::unordered_map<std::uint64_t, bool> ids{{7, true}, {8, false}, {0, true}};
  auto f = New(ids);
  // Added after New, so id 9 below still passes through.
  ids[9] = true;  // copied when made
  testing::queryevent::Event e;
  for (auto [id, want] : {std::pair{7u, kSample | kImportant}, {8u, kPassthrough},
                          {0u, kPassthrough}, {9u, kPassthrough}}) {
    e.queryId = id;
    EXPECT_EQ(f->Check({}, e, kPassthrough), want) << id;
  }
}

TEST(DebugQueriesTest, NoUsableIdIsNoFilter) {
  EXPECT_NE(dynamic_cast<DummyFilter*>(New({{0, true}}).get()), nullptr);
  EXPECT_NE(dynamic_cast<DummyFilter*>(New({{5, false}}).get()), nullptr);
  // An empty map gives the DummyFilter as well.
  EXPECT_NE(dynamic_cast<DummyFilter*>(New({}).get()), nullptr);
}

}  // namespace
}  // namespace qm::queryagent::filter::debug_queries
