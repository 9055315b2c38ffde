// The record types this agent defines on its stream to the sibling metrics
// agent, with their fixed ids and field numbers. The sibling decodes by
// these, so the numbers and names are part of the wire form.
#pragma once

#include <cstdint>
#include <vector>

#include "queryagent/recstream/recstream.h"

namespace qm::queryagent::recstream {

inline constexpr int64_t kQuerySampleId = 65;
inline constexpr int64_t kRuleResultId = 66;
inline constexpr int64_t kRuleResultListId = 67;
inline constexpr int64_t kExplainErrorId = 68;
inline constexpr int64_t kInternalMapId = 69;

// Field numbers of a query sample on the stream.
enum QuerySampleField : int {
  kQuery = 0,
  kDatabase = 1,
  kUser = 2,
  kOrigin = 3,
  kApplicationName = 4,
  kHost = 5,
  kTs = 6,
  kLatency = 7,
  kText = 8,
  kTruncated = 9,
  kSampleError = 10,
  kSampleWarnings = 11,
  kPlan = 12,
  kFailedRules = 13,
  kExplainError = 14,
  kConnectionId = 15,
  kInternal = 16,
  kTextEmptyReason = 17,
};

// The definitions a connection's writer sends before its first sample, in
// the order they go out: the sample record, then the types inside it,
// depth first.
const std::vector<TypeDef>& QuerySampleDefinitions();

}  // namespace qm::queryagent::recstream
