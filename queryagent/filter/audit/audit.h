// Audit sampling: every query whose text once matched the audit pattern is
// sampled as an audit, at most once a second per query, for the life of the
// process.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "queryagent/filter/filter.h"
#include "queryagent/filter/pattern/text.h"
#include "runtime/error.h"

namespace qm::queryagent::filter::audit {

inline constexpr std::int64_t kSketchCapacity = 128;

class AuditFilter final : public Filter {
 public:
  // SAMPLE, IMPORTANT and the audit bit for an audited id; in a second in
  // which it was already audited, IMPORTANT, the audit bit and RATELIMITED.
  Result Check(runtime::WallTime now, const Event& e, Result r) override;

 private:
  friend runtime::Result<std::shared_ptr<AuditFilter>> New(std::string_view text);
  AuditFilter(core::stats::sketch::lastseen32::Sketch sampled, std::unique_ptr<RE2> pattern)
      : sampled(std::move(sampled)), pattern(std::move(pattern)) {}
  core::stats::sketch::lastseen32::Sketch sampled;  // last second each id was audited
  std::unordered_set<std::uint64_t> audited;        // ids whose text has matched
  std::unique_ptr<RE2> pattern;                     // searched in the text as SearchText gives it
  pattern::SearchText searchText;
};

// The filter for the pattern `text` ("query-audit-pattern"); a pattern that
// does not compile is the error "Invalid audit pattern: " followed by the
// compiler's message.
runtime::Result<std::shared_ptr<AuditFilter>> New(std::string_view text);

}  // namespace qm::queryagent::filter::audit
