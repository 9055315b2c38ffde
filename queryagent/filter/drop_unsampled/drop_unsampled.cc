#include "queryagent/filter/drop_unsampled/drop_unsampled.h"

namespace qm::queryagent::filter::drop_unsampled {

Result DropUnsampledFilter::Check(runtime::WallTime, const Event&, Result r) {
  return r.Sample() ? r : r | kDrop;
}

std::shared_ptr<DropUnsampledFilter> New() { return std::make_shared<DropUnsampledFilter>(); }

}  // namespace qm::queryagent::filter::drop_unsampled
