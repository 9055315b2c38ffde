// Which events may be sampled at all: queries and executes, not cursor
// operations, and not the explain requests that the agent itself tags.
#pragma once

#include <memory>
#include <string_view>

#include "queryagent/filter/filter.h"

namespace qm::queryagent::filter::eligible {

class EligibleFilter final : public Filter {
 public:
  // DROP for another action or a cursor operation; UNIMPORTANT for an
  // event without text; DROP for the tag qmopts=sampleexplain.
  Result Check(runtime::WallTime, const Event& e, Result r) override { return Of(e, r); }
  // The same, inline where the type is known.
  [[gnu::always_inline]] static Result Of(const Event& e, Result r) {
    std::string_view action = e.Action();
    if ((action != "query" && action != "execute") || e.IsCursorOp()) return r | kDrop;
    if (e.TextIsEmpty()) return r | kUnimportant;
    for (const auto& tag : e.Tags()) {
      if (tag.Name == "qmopts" && tag.Value == "sampleexplain") return r | kDrop;
    }
    return r;
  }
};

std::shared_ptr<EligibleFilter> New();

}  // namespace qm::queryagent::filter::eligible
