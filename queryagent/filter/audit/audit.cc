/*
 * Audits each event whose id's text has ever matched the pattern. The regex runs only until the id
 * joins the audited set. After that, the sketch's recorded second limits that id to one audit per
 * second.
 */
#include "queryagent/filter/audit/audit.h"

namespace qm::queryagent::filter::audit {

Result AuditFilter::Check(runtime::WallTime now, const Event& e, Result r) {
  const std::uint64_t id = e.QueryID();
  if (!audited.contains(id)) {
    if (!RE2::PartialMatch(searchText(e.Text()), *pattern)) return r;
    audited.insert(id);
  }
  const std::uint32_t t = UnixSeconds(now);
  // A recorded second at or after now, even a later one, counts as already audited this second.
  if (sampled.Lookup(id) >= t) return r | kAudit | kRateLimited;
  sampled.Update(id, t);
  return r | kSample | kAudit;
}

runtime::Result<std::shared_ptr<AuditFilter>> New(std::string_view text) {
  auto re = pattern::Compile(text, "audit");
  if (!re) return runtime::Fail(re.error());
  auto sketch = core::stats::sketch::lastseen32::NewSketch(kSketchCapacity);
  if (!sketch) return runtime::Fail(sketch.error());
  return std::shared_ptr<AuditFilter>(new AuditFilter(std::move(*sketch), std::move(*re)));
}

}  // namespace qm::queryagent::filter::audit
