// The chain's last word on sampling: whatever no filter chose is dropped.
#pragma once

#include <memory>

#include "queryagent/filter/filter.h"

namespace qm::queryagent::filter::drop_unsampled {

class DropUnsampledFilter final : public Filter {
 public:
  // Adds DROP unless SAMPLE is set.
  Result Check(runtime::WallTime, const Event&, Result r) override {
    return r.Sample() ? r : r | kDrop;
  }
};

std::shared_ptr<DropUnsampledFilter> New();

}  // namespace qm::queryagent::filter::drop_unsampled
