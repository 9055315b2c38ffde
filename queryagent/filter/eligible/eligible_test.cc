/*
 * Table test of the eligibility rules: each case edits a fresh event, and the filter must keep the
 * SAMPLE passed in while adding only the case's mark.
 */
#include "queryagent/filter/eligible/eligible.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/queryevent/queryevent.h"

namespace qm::queryagent::filter::eligible {
namespace {

using testing::queryevent::Event;

TEST(EligibleTest, Rules) {
  struct Case {
    const char* name;
    std::function<void(Event&)> change;
    Result want;
  };
  const Case cases[] = {
      {"redis query", [](Event&) {}, kPassthrough},
      {"execute", [](Event& e) { e.action = "execute"; }, kPassthrough},
      {"other action", [](Event& e) { e.action = "prepare"; }, kDrop},
      {"cursor", [](Event& e) { e.cursorOp = true; }, kDrop},
      {"sampling disabled", [](Event& e) { e.text.clear(); }, kUnimportant},
      {"explain tag", [](Event& e) { e.tags = {{"a", "b"}, {"qmopts", "sampleexplain"}}; }, kDrop},
      {"other tag value", [](Event& e) { e.tags = {{"qmopts", "other"}}; }, kPassthrough},
      // Without text the tags are not looked at.
      {"explain tag without text",
       [](Event& e) {
         e.text.clear();
         e.tags = {{"qmopts", "sampleexplain"}};
       },
       kUnimportant},
  };
  auto f = New();
  for (const auto& c : cases) {
    Event e;
    // Text is set first so each case starts eligible; the cases that clear it test the empty-text
    // rule.
    e.text = "GET k";
    c.change(e);
    // Starting from kSample shows that the filter only adds marks and never removes SAMPLE.
    EXPECT_EQ(f->Check({}, e, kSample), kSample | c.want) << c.name;
  }
}

}  // namespace
}  // namespace qm::queryagent::filter::eligible
