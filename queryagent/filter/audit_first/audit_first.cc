/*
 * Audits a query-and-user pair on its first sighting and again after an hour of silence. Key packs
 * the query id and user into one identifier, and Check swaps that key's last-seen second in the
 * sketch for now.
 */
#include "queryagent/filter/audit_first/audit_first.h"

#include <array>
#include <vector>

#include "core/ident/ident.h"

namespace qm::queryagent::filter::audit_first {

std::uint64_t AuditFirst::Key(std::uint64_t queryId, std::string_view user) {
  std::array<std::uint8_t, 8 + 64> small;
  std::vector<std::uint8_t> large;
  std::uint8_t* buf = small.data();
  // Users of up to 64 bytes fit the stack array; longer ones get a heap buffer of exactly 8 plus
  // their size.
  if (user.size() > small.size() - 8) {
    large.resize(8 + user.size());
    buf = large.data();
  }
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<std::uint8_t>(queryId >> (56 - 8 * i));
  std::copy(user.begin(), user.end(), buf + 8);
  return core::ident::IDFromBytes({buf, 8 + user.size()});
}

Result AuditFirst::Check(runtime::WallTime now, const Event& e, Result r) {
  const std::uint32_t t = UnixSeconds(now);
  const std::uint32_t p = sketch.LookupAndUpdate(Key(e.QueryID(), e.User()), t);
  // The unsigned difference also covers a clock that went back: t - p wraps to a large value,
  // which audits.
  if (static_cast<std::uint32_t>(t - p) < kQuietSeconds) return r;
  return r | kSample | kAudit;
}

runtime::Result<std::shared_ptr<AuditFirst>> New(std::int64_t capacity) {
  auto sketch = core::stats::sketch::lastseen32::NewSketch(capacity);
  if (!sketch) return runtime::Fail(sketch.error());
  return std::make_shared<AuditFirst>(std::move(*sketch));
}

}  // namespace qm::queryagent::filter::audit_first
