// Queries that failed or warned are important samples.
#pragma once

#include <memory>

#include "queryagent/filter/filter.h"

namespace qm::queryagent::filter::query_error {

class ErrorFilter final : public Filter {
 public:
  // SAMPLE and IMPORTANT for an error text or warnings above 0.
  Result Check(runtime::WallTime, const Event& e, Result r) override {
    if (!e.Error().empty() || e.Warnings() > 0) return r | kSample | kImportant;
    return r;
  }
};

std::shared_ptr<ErrorFilter> New();

}  // namespace qm::queryagent::filter::query_error
