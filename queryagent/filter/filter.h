// The sample-filter framework: each filter looks at a query event and the
// verdict so far and may add marks to it; a chain runs them in order and
// stops at the first drop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/query/query.h"
#include "runtime/duration.h"

namespace qm::queryagent::filter {

// What filters read of an event. Filters use only Action, Database,
// Duration, Error, IsCursorOp, Origin, QueryID, Tags, Text, TextIsEmpty,
// Timestamp, User and Warnings.
using Event = proto::query::QueryEvent;

// A verdict: one byte of marks.
struct Result {
  std::uint8_t bits = 0;

  constexpr Result operator|(Result o) const { return {std::uint8_t(bits | o.bits)}; }
  constexpr Result Without(Result o) const { return {std::uint8_t(bits & ~o.bits)}; }
  constexpr bool Has(Result o) const { return (bits & o.bits) == o.bits; }
  friend constexpr bool operator==(Result, Result) = default;

  constexpr bool Drop() const { return bits & 0x01; }
  constexpr bool Sample() const { return bits & 0x02; }
  constexpr bool Important() const { return bits & 0x04; }
  // Important together with the audit bit.
  constexpr bool Audit() const { return (bits & 0x0c) == 0x0c; }
  constexpr bool RateLimited() const { return bits & 0x10; }
  // Marked unimportant and not important.
  constexpr bool Unimportant() const { return (bits & 0x24) == 0x20; }

  // "[PASSTHROUGH]" for no marks, else e.g. "[SAMPLE|IMPORTANT|AUDIT]".
  std::string String() const;
};

inline constexpr Result kPassthrough{0};
inline constexpr Result kDrop{0x01};
inline constexpr Result kSample{0x02};
inline constexpr Result kImportant{0x04};
inline constexpr Result kAuditBit{0x08};
inline constexpr Result kAudit{0x0c};  // kImportant | kAuditBit
inline constexpr Result kRateLimited{0x10};
inline constexpr Result kUnimportant{0x20};

// One filter. Check gets the current time, the event and the verdict so far,
// and gives the new verdict. Filters add marks only; the rate limit also
// takes SAMPLE away.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual Result Check(runtime::WallTime now, const Event& e, Result r) = 0;
};

using FilterPtr = std::shared_ptr<Filter>;

// The filter that changes nothing; constructors give it when their filter
// would do nothing, and chains leave it out.
class DummyFilter final : public Filter {
 public:
  Result Check(runtime::WallTime, const Event&, Result r) override { return r; }
};

// The filters in order. Check starts from no marks (the verdict passed in is
// not used) and stops after the first filter whose verdict has DROP.
class FilterChain final : public Filter {
 public:
  Result Check(runtime::WallTime now, const Event& e, Result r) override;
  const std::vector<FilterPtr>& Filters() const { return filters; }

 private:
  friend std::shared_ptr<FilterChain> NewFilterChain(std::vector<FilterPtr> filters);
  std::vector<FilterPtr> filters;
};

// A chain of `filters` without the absent and DummyFilter entries.
std::shared_ptr<FilterChain> NewFilterChain(std::vector<FilterPtr> filters);

// Duration in seconds: whole seconds plus the remaining nanoseconds / 1e9.
double Seconds(runtime::Duration d);

// Time in whole Unix seconds, as the filters' unsigned 32-bit numbers.
inline std::uint32_t UnixSeconds(runtime::WallTime t) {
  auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<std::uint32_t>(s);
}

}  // namespace qm::queryagent::filter
