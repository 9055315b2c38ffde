// Building blocks of the per-query telemetry: a family (the running counters
// and latency distribution of one group of query events between two
// one-second samples), the host's latency histogram with its fixed bands,
// and addSpecimens, which writes a family into a telemetry Sample.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/telemetry/telemetry.h"
#include "perks/quantile/quantile.h"

namespace qm::dbagent {

// The settings the metrics path reads; filled once by the configuration
// step before any task starts.
struct MetricsSettings {
  std::string dbKind;               // "redis"; empty leaves out the database-kind error names
  std::int64_t subsampleScale = 1;  // capture subsampling multiplier of the family values
  std::int64_t timedDurationFloor = -1;  // ns; events longer than this are timed
  bool disableCallerMetrics = false;
  bool dryRun = false;
  std::uint64_t hostId = 0;
  std::string agentName = "qm_redis_query";
};

struct errorStat {
  std::string code;  // scrubbed error text
  std::uint32_t count = 0;
};

// Counters of one family since it was last written.
struct familyStats {
  std::uint64_t Count = 0;     // timed events
  std::int64_t Duration = 0;   // ns, timed events
  std::int64_t LockTime = 0;   // ns, timed events
  std::uint64_t Warnings = 0;
  std::uint64_t AffectedRows = 0;
  std::uint64_t ExaminedRows = 0;
  std::uint64_t NoIndexFlag = 0;
  std::uint64_t NoGoodIndexFlag = 0;
  std::uint64_t SlowFlag = 0;
  std::uint64_t TotalErrors = 0;
  std::vector<errorStat> Errors;  // in order of first appearance
  perks::quantile::Stream Quantiles;  // durations (ns) of every event

  // Counts one more error of `code` (already scrubbed, not empty).
  void addError(std::string_view code);
  // All counters 0, the error list emptied, the stream reset (storage and
  // error bound kept).
  void reset();
};

// A family whose stream targets the 99th percentile with the bound 0.01.
familyStats newFamily();

struct band {
  std::uint64_t count = 0;
  double max = 0;  // upper bound in seconds, inclusive
  std::string unitStr;
};

class histogram {
 public:
  // Durations in seconds; a duration of at most 1 µs is not counted.
  void Inc(double seconds);
  // One 'c' point per band, also when 0: "host.totals.queries.latency.band_"
  // + lower + "_" + upper + ".count", bound names zero-padded.
  void AddSpecimen(core::telemetry::Sample& sample) const;
  void Reset();
  const std::vector<band>& Bands() const { return bands; }

 private:
  friend histogram newHistogram(int width, std::string_view minUnit, std::string_view maxUnit,
                                std::vector<band> bands);
  std::string minUnitStr;
  std::string maxUnitStr;
  std::string padding;
  std::vector<band> bands;       // ascending; the last is open (+inf)
  std::vector<std::string> names;  // point name per band, made once
};

// A histogram over `bands` with an open band named `maxUnit` appended; bound
// names are padded with '0' to the larger of `width` and the longest name.
histogram newHistogram(int width, std::string_view minUnit, std::string_view maxUnit,
                       std::vector<band> bands);
// The host histogram: 100us to 1000000us in 12 bands and the open band.
histogram newLatencyHistogram();

// Writes the points of `f` under `prefix` into `s` (values scaled by
// subsampleScale, latency not), then resets `f`. The database-kind error
// names are written only with `withDbKind` and a dbKind set.
void addSpecimens(std::string_view prefix, bool withDbKind, familyStats& f,
                  core::telemetry::Sample& s, const MetricsSettings& cfg);

// Puts a point of `name` into `s`, replacing one of that name.
void putPoint(core::telemetry::Sample& s, std::string name, double value, std::uint8_t type);

}  // namespace qm::dbagent
