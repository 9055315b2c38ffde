// The chain's last word on sampling: whatever no filter chose is dropped.
#pragma once

#include <memory>

#include "queryagent/filter/filter.h"

namespace qm::queryagent::filter::drop_unsampled {

class DropUnsampledFilter final : public Filter {
 public:
  // Adds DROP unless SAMPLE is set.
  Result Check(runtime::WallTime now, const Event& e, Result r) override;
};

std::shared_ptr<DropUnsampledFilter> New();

}  // namespace qm::queryagent::filter::drop_unsampled
