/*
 * Factory for the filter that drops every event no earlier filter marked SAMPLE.
 */
#include "queryagent/filter/drop_unsampled/drop_unsampled.h"

namespace qm::queryagent::filter::drop_unsampled {

std::shared_ptr<DropUnsampledFilter> New() { return std::make_shared<DropUnsampledFilter>(); }

}  // namespace qm::queryagent::filter::drop_unsampled
