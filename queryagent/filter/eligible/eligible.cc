#include "queryagent/filter/eligible/eligible.h"

namespace qm::queryagent::filter::eligible {

Result EligibleFilter::Check(runtime::WallTime, const Event& e, Result r) {
  std::string_view action = e.Action();
  if ((action != "query" && action != "execute") || e.IsCursorOp()) return r | kDrop;
  if (e.TextIsEmpty()) return r | kUnimportant;
  for (const auto& tag : e.Tags()) {
    if (tag.Name == "qmopts" && tag.Value == "sampleexplain") return r | kDrop;
  }
  return r;
}

std::shared_ptr<EligibleFilter> New() { return std::make_shared<EligibleFilter>(); }

}  // namespace qm::queryagent::filter::eligible
