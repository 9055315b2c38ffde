// The sample selection's filter chain, in its fixed order: eligible,
// long-running, probability, error, rate limit, the extra filters,
// drop-unsampled, pattern. Each fixed stage is held and called as its own
// type: most are a few comparisons that inline where the event's type is
// known (the capture's Redis record), where a list of Filter pointers pays
// a call for each. What it answers is what FilterChain::Check of the same
// filters in the same order answers.
#pragma once

#include <memory>
#include <vector>

#include "dbagent/samplestats.h"
#include "queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "queryagent/filter/eligible/eligible.h"
#include "queryagent/filter/filter.h"
#include "queryagent/filter/limit/limit.h"
#include "queryagent/filter/long_running/long_running.h"
#include "queryagent/filter/pattern/pattern.h"
#include "queryagent/filter/probability/probability.h"
#include "queryagent/filter/query_error/query_error.h"
#include "runtime/duration.h"
#include "runtime/error.h"

namespace qm::dbagent {

class SampleChain {
 public:
  // Starts from no marks and stops after the first stage that drops. `E`
  // is the event's own type where the caller knows it, else QueryEvent.
  template <class E>
  [[gnu::always_inline]] queryagent::filter::Result Check(runtime::WallTime now, const E& e) {
    namespace filter = queryagent::filter;
    filter::Result r = filter::eligible::EligibleFilter::Of(e, filter::kPassthrough);
    if (r.Drop()) return r;
    if (longRunning_) {
      r = longRunning_->Check(now, e, r);
      if (r.Drop()) return r;
    }
    if (probability_) {
      r = probability_->Check(now, e, r);
      if (r.Drop()) return r;
    }
    r = error_.Check(now, e, r);
    if (r.Drop()) return r;
    if (limit_) {
      r = limit_->Check(now, e, r);
      if (r.Drop()) return r;
    }
    for (const auto& f : extra_) {
      r = f->Check(now, e, r);
      if (r.Drop()) return r;
    }
    r = dropUnsampled_.Check(now, e, r);
    if (r.Drop() || !pattern_) return r;
    return pattern_->Check(now, e, r);
  }

 private:
  friend runtime::Result<SampleChain> NewSampleChain(const SampleSettings& s);
  SampleChain() = default;

  std::shared_ptr<queryagent::filter::long_running::LongRunningFilter> longRunning_;  // null: off
  std::shared_ptr<queryagent::filter::probability::ProbabilityFilter> probability_;   // null: off
  queryagent::filter::query_error::ErrorFilter error_;
  std::shared_ptr<queryagent::filter::limit::LimitFilter> limit_;  // null: off
  std::vector<queryagent::filter::FilterPtr> extra_;               // without absent and dummy ones
  queryagent::filter::drop_unsampled::DropUnsampledFilter dropUnsampled_;
  std::shared_ptr<queryagent::filter::pattern::PatternFilter> pattern_;  // null: none
};

// The chain of the settings: "sample-min-family-time", "sample-interval"
// and "max-sample-slots", "sample-rate-limit", the extra filters and the
// pattern filter. A sketch that cannot be sized is the error.
runtime::Result<SampleChain> NewSampleChain(const SampleSettings& s);

}  // namespace qm::dbagent
