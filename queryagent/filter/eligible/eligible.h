// Which events may be sampled at all: queries and executes, not cursor
// operations, and not the explain requests that the agent itself tags.
#pragma once

#include <memory>

#include "queryagent/filter/filter.h"

namespace qm::queryagent::filter::eligible {

class EligibleFilter final : public Filter {
 public:
  // DROP for another action or a cursor operation; UNIMPORTANT for an
  // event without text; DROP for the tag qmopts=sampleexplain.
  Result Check(runtime::WallTime now, const Event& e, Result r) override;
};

std::shared_ptr<EligibleFilter> New();

}  // namespace qm::queryagent::filter::eligible
