// The per-minute rate limit of important samples: at most `max` ordinary
// important samples and, separately, `max` audit samples each minute, and
// outside audits a query at most once a minute.
#pragma once

#include <cstdint>
#include <memory>

#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "queryagent/filter/filter.h"
#include "runtime/error.h"

namespace qm::queryagent::filter::limit {

class LimitFilter final : public Filter {
 public:
  LimitFilter(std::uint32_t budget, core::stats::sketch::lastseen32::Sketch sampled);
  // Looks only at results with SAMPLE and IMPORTANT; a refused one loses
  // SAMPLE and gets RATELIMITED.
  Result Check(runtime::WallTime now, const Event& e, Result r) override {
    return r.Has(kSample | kImportant) ? checkImportant(now, e, r) : r;
  }

 private:
  core::stats::sketch::lastseen32::Sketch sampled;  // minute each id was last sampled
  std::uint32_t last = 0;                           // current minute
  std::uint32_t remaining;
  std::uint32_t auditedRemaining;
  std::uint32_t max;

  Result checkImportant(runtime::WallTime now, const Event& e, Result r);
};

// The filter for "sample-rate-limit" samples a minute as its own type: null
// below 1; the sketch's refusal when the budget is too large to size it.
runtime::Result<std::shared_ptr<LimitFilter>> NewIfOn(std::int64_t budget);
// The same as a chain's entry: a DummyFilter below 1.
runtime::Result<FilterPtr> New(std::int64_t budget);

}  // namespace qm::queryagent::filter::limit
