/*
 * Builds, once, the fixed list of definitions that describes a query sample. The list holds the
 * sample record, whose eighteen field positions match the QuerySampleField numbers, then the
 * rule-result list, its element record, the explain-error record and the internal map.
 */
#include "queryagent/recstream/records.h"

namespace qm::queryagent::recstream {

const std::vector<TypeDef>& QuerySampleDefinitions() {
  // A function-local static is initialized on the first call only, and concurrent first calls wait
  // for it, so every caller gets the same vector. The rule-result record has an empty name,
  // because only the list refers to it, by id.
  static const std::vector<TypeDef> defs = {
      RecordType("QuerySample", kQuerySampleId,
                 {{"Query", kUintId},
                  {"Database", kStringId},
                  {"User", kStringId},
                  {"Origin", kStringId},
                  {"ApplicationName", kStringId},
                  {"Host", kUintId},
                  {"Ts", kUintId},
                  {"Latency", kFloatId},
                  {"Text", kBytesId},
                  {"Truncated", kBoolId},
                  {"SampleError", kStringId},
                  {"SampleWarnings", kUintId},
                  {"Plan", kInterfaceId},
                  {"FailedRules", kRuleResultListId},
                  {"ExplainError", kExplainErrorId},
                  {"ConnectionId", kStringId},
                  {"Internal", kInternalMapId},
                  {"TextEmptyReason", kStringId}}),
      ListType("[]*RuleResult", kRuleResultListId, kRuleResultId),
      RecordType("", kRuleResultId, {{"Id", kStringId}, {"Message", kStringId}}),
      RecordType("ExplainError", kExplainErrorId,
                 {{"Code", kIntId}, {"CodeStr", kStringId}, {"Message", kStringId}}),
      MapType("map[string][]uint8", kInternalMapId, kStringId, kBytesId),
  };
  return defs;
}

}  // namespace qm::queryagent::recstream
