// The query-metrics options and the one parse of every option source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"

namespace qm::dbagent {

// The query-metrics settings. ConfigInit registers them and the parse fills
// them before any task starts; afterwards they are only read.
struct QueryMetricsOptions {
  bool buildVersion = false;                 // "build-version"
  bool license = false;                      // "license"
  bool helpSecret = false;                   // "help-secret"
  int64_t logLevel = 4;                      // "log-level"
  bool disableTagging = false;               // "disable-tagging"
  bool disableDbMetrics = false;             // "disable-db-metrics"
  bool disableUserMetrics = false;           // "disable-user-metrics"
  bool disableCallerMetrics = false;         // "disable-caller-metrics"
  uint64_t hostId = 0;                       // "host-id"
  bool digestMetrics = true;                 // "digest-metrics"
  int64_t maxSampleSlots = 7500;             // "max-sample-slots"
  bool dryRun = false;                       // "dry-run"
  double maxAvgDigestRate = 10;              // "max-avg-digest-rate"
  bool enableCardinalityMetrics = false;     // "enable-cardinality-metrics"
  int64_t maxCardinalitySlots = 0;           // "max-cardinality-slots"
  double sampleInterval = 360;               // "sample-interval", seconds
  double sampleMinFamilyTime = 1;            // "sample-min-family-time", seconds
  int64_t sampleRateLimit = 120;             // "sample-rate-limit"
  int64_t maxSampleLength = 4096;            // "max-sample-length"
  int64_t maxImportantSampleLength = 16384;  // "max-important-sample-length"
  std::string queryLog;                      // "query-log"
};

// The process's one set of query-metrics settings.
QueryMetricsOptions& Options();

// The licence notices that "license" prints.
std::string_view LicenseText();

// Registers the query-metrics options on `cfg`, parses every source once
// and handles "help-secret", "license" and "build-version" (each prints and
// exits with 0), sets the log level and requires a host id. A parse error or
// a missing host id ends the process with a FATAL line (exit code 1).
void ConfigInit(config::Config& cfg, std::string_view build);

}  // namespace qm::dbagent
