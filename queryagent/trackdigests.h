// The outcome counters of the sample and digest path: every outcome the
// sample task reports is counted, the counts go out once a second, and a
// lasting high rate of new digests raises the digest level once and tells
// the cloud.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include "api-client/client.h"
#include "core/telemetry/telemetry.h"
#include "proto/redis/digestlevel/digestlevel.h"
#include "runtime/chan.h"
#include "runtime/duration.h"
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
  // How long a tick waits at most for the sample task to settle its second.
  runtime::Duration settleWait = std::chrono::milliseconds(500);
};

// The start-up check of "max-avg-digest-rate": above 0 (0 or below would
// find any traffic at all a high rate).
runtime::Status CheckDigestRate(double maxAvgDigestRate);

// Outcomes travel in runs: `n` equal outcomes in a row, all of the second
// `sec` (Unix seconds of the writer's clock when it took their events). The
// sample path drops nearly every event, so a run stands for hundreds of
// outcomes and the counters' task wakes once for many of them. A run of
// n 0 carries no outcome: it tells a waiting reader that the writer has put
// everything before `sec`.
struct OutcomeRun {
  std::uint8_t state = 0;
  std::uint32_t n = 1;
  std::int64_t sec = 0;
  bool operator==(const OutcomeRun&) const = default;
};

// The Unix second of a clock reading: a run's `sec`, and a tick's.
inline std::int64_t UnixSecond(runtime::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The outcome queue, and what its one writer has settled: every outcome of
// a second before the settled one has been put. The counters publish second s only
// once the writer has settled s (or holds nothing), so each second's counts
// are whole when they go out.
class OutcomeChan : public runtime::Chan<OutcomeRun> {
 public:
  // The writer holds nothing and waits for events: every second is settled.
  static constexpr std::int64_t kIdle = std::numeric_limits<std::int64_t>::max();

  using Chan::Chan;

  // The writer: everything before second `s` has been put. True when the
  // reader waits for a second up to `s` and needs a run of n 0 to wake it.
  bool Settle(std::int64_t s) {
    settled_.store(s);
    const std::int64_t w = waiting_.load();
    return w != kNotWaiting && w <= s;
  }

  // The reader: waits for second `s` unless it is settled already (true).
  // The writer either is seen to have settled it here, or sees the wait in
  // its next Settle.
  bool AwaitSettled(std::int64_t s) {
    waiting_.store(s);
    if (settled_.load() < s) return false;
    waiting_.store(kNotWaiting);
    return true;
  }
  void StopWaiting() { waiting_.store(kNotWaiting); }

  // The queue as its base, for Select.
  static std::shared_ptr<runtime::Chan<OutcomeRun>> Base(const std::shared_ptr<OutcomeChan>& c) {
    return c;
  }

 private:
  static constexpr std::int64_t kNotWaiting = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> settled_{kIdle};
  std::atomic<std::int64_t> waiting_{kNotWaiting};
};

using TickChan = runtime::Chan<runtime::WallTime>;
using StatsChan = runtime::Chan<core::telemetry::Sample>;

// Runs until `outcomes` or `ticks` is closed. Outcomes are counted within a
// few milliseconds of their put (sooner when their queue fills). Each tick
// puts one Sample on `stats` (not in a dry run), holding every outcome of the
// seconds before its own: it waits (up to `settleWait`) until the writer has
// settled its second. The raise of `level` is posted through `events`,
// waiting for the answer.
void TrackSamplesDigests(std::shared_ptr<api_client::EventsAPI> events,
                         std::shared_ptr<OutcomeChan> outcomes, std::shared_ptr<TickChan> ticks,
                         std::shared_ptr<StatsChan> stats, std::uint64_t host, bool dryRun,
                         const DigestRateSettings& settings = {},
                         proto::redis::digestlevel::DigestLevel& level =
                             proto::redis::digestlevel::RedisLevel());

}  // namespace qm::queryagent
