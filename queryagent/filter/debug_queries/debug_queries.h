// Queries named for debugging ("debug-queries") are always important
// samples.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "queryagent/filter/filter.h"

namespace qm::queryagent::filter::debug_queries {

class DebugQueriesFilter final : public Filter {
 public:
  explicit DebugQueriesFilter(std::unordered_set<std::uint64_t> ids) : ids(std::move(ids)) {}
  // SAMPLE and IMPORTANT for a listed id.
  Result Check(runtime::WallTime now, const Event& e, Result r) override;

 private:
  std::unordered_set<std::uint64_t> ids;
};

// A filter of the ids that are not 0 and map to true (copied: later changes
// to `ids` have no effect); a DummyFilter when none is left.
FilterPtr New(const std::unordered_map<std::uint64_t, bool>& ids);

}  // namespace qm::queryagent::filter::debug_queries
