#include "queryagent/filter/query_error/query_error.h"

namespace qm::queryagent::filter::query_error {

Result ErrorFilter::Check(runtime::WallTime, const Event& e, Result r) {
  if (!e.Error().empty() || e.Warnings() > 0) return r | kSample | kImportant;
  return r;
}

std::shared_ptr<ErrorFilter> New() { return std::make_shared<ErrorFilter>(); }

}  // namespace qm::queryagent::filter::query_error
