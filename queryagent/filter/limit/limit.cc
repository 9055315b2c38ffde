/*
 * Rate-limits important samples per wall-clock minute. Check sends SAMPLE|IMPORTANT results to
 * checkImportant, which picks the audit or the ordinary counter and refills both when the minute
 * changes. For ordinary ids it also consults the lastseen32 sketch. New wraps NewIfOn and falls
 * back to a DummyFilter.
 */
#include "queryagent/filter/limit/limit.h"

#include "log/log.h"

namespace qm::queryagent::filter::limit {

LimitFilter::LimitFilter(std::uint32_t budget, core::stats::sketch::lastseen32::Sketch sampled)
    : sampled(std::move(sampled)), remaining(budget), auditedRemaining(budget), max(budget) {}

Result LimitFilter::checkImportant(runtime::WallTime now, const Event& e, Result r) {
  const bool audit = r.Audit();
  std::uint32_t& budget = audit ? auditedRemaining : remaining;
  // Minute number since the epoch. Any change of minute, forward or back, refills both budgets.
  // NewIfOn keeps max at least 1, so a fresh minute always has room for this event.
  const std::uint32_t m = UnixSeconds(now) / 60;
  const Result limited = r.Without(kSample) | kRateLimited;
  if (m != last) {
    last = m;
    remaining = max;
    auditedRemaining = max;
  } else if (budget == 0) {
    log::Debugf("rate limiting sample for %016x/%s", e.QueryID(), e.Action());
    return limited;
  }
  if (!audit) {
    // A repeated id in the same minute is refused before the decrement, so it spends no budget.
    if (sampled.Lookup(e.QueryID()) == m) return limited;
    sampled.Update(e.QueryID(), m);
  }
  --budget;
  return r;
}

runtime::Result<std::shared_ptr<LimitFilter>> NewIfOn(std::int64_t budget) {
  if (budget < 1) return nullptr;
  auto sketch = core::stats::sketch::lastseen32::NewSketch(budget);
  if (!sketch) return runtime::Fail(sketch.error());
  return std::make_shared<LimitFilter>(static_cast<std::uint32_t>(budget), std::move(*sketch));
}

runtime::Result<FilterPtr> New(std::int64_t budget) {
  auto f = NewIfOn(budget);
  if (!f) return runtime::Fail(f.error());
  if (*f) return FilterPtr(std::move(*f));
  return std::make_shared<DummyFilter>();
}

}  // namespace qm::queryagent::filter::limit
