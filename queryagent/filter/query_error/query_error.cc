/*
 * Creates the stateless filter that marks failed or warned queries as important samples.
 */
#include "queryagent/filter/query_error/query_error.h"

namespace qm::queryagent::filter::query_error {

std::shared_ptr<ErrorFilter> New() { return std::make_shared<ErrorFilter>(); }

}  // namespace qm::queryagent::filter::query_error
