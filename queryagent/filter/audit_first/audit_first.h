// Audit-first sampling: the first sighting of a query by a user is audited,
// and again whenever that pair has not been seen for an hour.
#pragma once

#include <cstdint>
#include <memory>

#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "queryagent/filter/filter.h"
#include "runtime/error.h"

namespace qm::queryagent::filter::audit_first {

inline constexpr std::uint32_t kQuietSeconds = 3600;

class AuditFirst final : public Filter {
 public:
  explicit AuditFirst(core::stats::sketch::lastseen32::Sketch sketch)
      : sketch(std::move(sketch)) {}
  // SAMPLE, IMPORTANT and the audit bit when the query-and-user pair was
  // not seen in the last hour; every sighting renews the hour.
  Result Check(runtime::WallTime now, const Event& e, Result r) override;

  // The pair's key: the id of the query id's 8 big-endian bytes followed by
  // the user's bytes.
  static std::uint64_t Key(std::uint64_t queryId, std::string_view user);

 private:
  core::stats::sketch::lastseen32::Sketch sketch;  // last second each pair was seen
};

// The filter for "max-sample-slots" pairs; the sketch's refusal for a
// capacity it cannot size.
runtime::Result<std::shared_ptr<AuditFirst>> New(std::int64_t capacity);

}  // namespace qm::queryagent::filter::audit_first
