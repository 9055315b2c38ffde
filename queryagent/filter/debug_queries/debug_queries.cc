/*
 * Marks listed query ids as important samples. New keeps only nonzero ids mapped to true and gives
 * a DummyFilter, which chains leave out, when none remain.
 */
#include "queryagent/filter/debug_queries/debug_queries.h"

namespace qm::queryagent::filter::debug_queries {

Result DebugQueriesFilter::Check(runtime::WallTime, const Event& e, Result r) {
  return ids.contains(e.QueryID()) ? r | kSample | kImportant : r;
}

FilterPtr New(const std::unordered_map<std::uint64_t, bool>& ids) {
  std::unordered_set<std::uint64_t> kept;
  for (auto [id, on] : ids) {
    if (id != 0 && on) kept.insert(id);
  }
  if (kept.empty()) return std::make_shared<DummyFilter>();
  return std::make_shared<DebugQueriesFilter>(std::move(kept));
}

}  // namespace qm::queryagent::filter::debug_queries
