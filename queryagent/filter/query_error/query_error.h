// Queries that failed or warned are important samples.
#pragma once

#include <memory>

#include "queryagent/filter/filter.h"

namespace qm::queryagent::filter::query_error {

class ErrorFilter final : public Filter {
 public:
  // SAMPLE and IMPORTANT for an error text or warnings above 0.
  Result Check(runtime::WallTime now, const Event& e, Result r) override;
};

std::shared_ptr<ErrorFilter> New();

}  // namespace qm::queryagent::filter::query_error
