// The outcome counters of the sample and digest path: every outcome the
// sample task reports is counted, the counts go out once a second, and a
// lasting high rate of new digests raises the digest level once and tells
// the cloud.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "api-client/client.h"
#include "core/telemetry/telemetry.h"
#include "proto/redis/digestlevel/digestlevel.h"
#include "runtime/chan.h"
#include "runtime/error.h"

namespace qm::queryagent {

// The outcome of one event in the sample and digest path.
enum SampleDigestState : std::uint8_t {
  SampleSent = 0,
  SampleFailedSend = 1,
  SampleAudit = 2,
  SampleImportant = 3,
  SampleRateLimited = 4,
  SampleDropped = 5,
  DigestSent = 6,
  DigestDiscarded = 7,
};

inline constexpr std::string_view kAgentName = "qm_redis_query";

struct DigestRateSettings {
  double maxAvgDigestRate = 10;  // "max-avg-digest-rate", new digests a second
  bool autolimit = true;         // "autolimit-digest-rate"
};

// The start-up check of "max-avg-digest-rate": above 0 (0 or below would
// find any traffic at all a high rate).
runtime::Status CheckDigestRate(double maxAvgDigestRate);

// Outcomes travel in runs: `n` equal outcomes in a row. The sample path
// drops nearly every event, so a run stands for hundreds of outcomes and the
// counters' task wakes once for many of them.
struct OutcomeRun {
  std::uint8_t state = 0;
  std::uint32_t n = 1;
  bool operator==(const OutcomeRun&) const = default;
};

using OutcomeChan = runtime::Chan<OutcomeRun>;
using TickChan = runtime::Chan<runtime::WallTime>;
using StatsChan = runtime::Chan<core::telemetry::Sample>;

// Runs until `outcomes` or `ticks` is closed. Outcomes are counted within a
// few milliseconds of their put (sooner when their queue fills). Each tick puts one Sample on
// `stats` (not in a dry run). The raise of `level` is posted through
// `events`, waiting for the answer.
void TrackSamplesDigests(std::shared_ptr<api_client::EventsAPI> events,
                         std::shared_ptr<OutcomeChan> outcomes, std::shared_ptr<TickChan> ticks,
                         std::shared_ptr<StatsChan> stats, std::uint64_t host, bool dryRun,
                         const DigestRateSettings& settings = {},
                         proto::redis::digestlevel::DigestLevel& level =
                             proto::redis::digestlevel::RedisLevel());

}  // namespace qm::queryagent
