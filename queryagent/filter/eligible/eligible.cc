/*
 * Factory for the filter that drops events which may not be sampled.
 */
#include "queryagent/filter/eligible/eligible.h"

namespace qm::queryagent::filter::eligible {

std::shared_ptr<EligibleFilter> New() { return std::make_shared<EligibleFilter>(); }

}  // namespace qm::queryagent::filter::eligible
