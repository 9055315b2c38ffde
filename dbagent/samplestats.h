// Sample selection: for every query event of the sample path, offer its
// digest to the digest queue (logging each new one to the query log), run
// the sample-filter chain, offer a chosen sample to the sibling link without
// waiting, and report every outcome to the outcome counters.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "api-client/records.h"
#include "dbagent/querylog.h"
#include "proto/query/query.h"
#include "queries/queries.h"
#include "queryagent/filter/filter.h"
#include "queryagent/filter/pattern/pattern.h"
#include "queryagent/filter/probability/probability.h"
#include "queryagent/trackdigests.h"
#include "runtime/chan.h"
#include "runtime/error.h"

namespace qm::dbagent {

using queryagent::SampleDigestState;
using QueryEventChan = runtime::Chan<proto::query::QueryEventPtr>;
// The queue `samples` (capacity 102, read by the sibling link).
using QuerySampleChan = runtime::Chan<api_client::QuerySample>;
using OutcomeChan = queryagent::OutcomeChan;

struct SampleSettings {
  std::uint64_t hostId = 0;                       // "host-id"
  bool dryRun = false;                            // "dry-run": no digests, no query-log rows
  std::int64_t maxSampleLength = 4096;            // "max-sample-length"
  std::int64_t maxImportantSampleLength = 16384;  // "max-important-sample-length"
  double sampleMinFamilyTime = 1;                 // "sample-min-family-time"
  double sampleInterval = 360;                    // "sample-interval"
  std::int64_t maxSampleSlots = 7500;             // "max-sample-slots"
  std::int64_t sampleRateLimit = 120;             // "sample-rate-limit"
  std::vector<queryagent::filter::FilterPtr> extraSampleFilters;
  std::shared_ptr<queryagent::filter::pattern::PatternFilter> patternSampleFilter;  // null: none
  std::shared_ptr<QueryLogWriter> queryLog;              // "query-log"; null when off
  queryagent::filter::probability::RandomSource random;  // tests; default seeded
};

// The options that size something, checked at start-up.
struct SizingOptions {
  std::int64_t digestQueueSize = 500;  // "digest-queue-size"
  std::int64_t maxQuerySlots = 20000;  // "max-query-slots"
  std::int64_t maxSampleSlots = 7500;  // "max-sample-slots"
  double sampleInterval = 360;         // "sample-interval" (whether the probability filter is on)
  std::int64_t sampleRateLimit = 120;  // "sample-rate-limit"
  bool auditFirst = false;             // "enable-audit-first-filter"
  double maxAvgDigestRate = 10;        // "max-avg-digest-rate"
};

// An error naming the first option whose value cannot work. Values that
// turn a filter off (a rate limit below 1, no sample slots without the
// audit-first filter) are fine.
runtime::Status CheckSizingOptions(const SizingOptions& o);
// The same, ending the process with a FATAL line on an error.
void RequireSizingOptions(const SizingOptions& o);

// Runs until `events` is closed. `samples` null: sampling is off and only
// digest outcomes are counted; `outcomes` null: none is put. Fails only
// when the chain cannot be made.
runtime::Status SampleStats(std::shared_ptr<QueryEventChan> events,
                            std::shared_ptr<queries::DigestQueue> digests,
                            std::shared_ptr<QuerySampleChan> samples,
                            std::shared_ptr<OutcomeChan> outcomes, const SampleSettings& s);

// One query-log row: time, decimal id, digest, text.
void LogQuery(QueryLogWriter& w, const proto::query::QueryEvent& e);

}  // namespace qm::dbagent
