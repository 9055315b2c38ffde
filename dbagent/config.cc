#include "dbagent/config.h"

#include <cstdio>

#include "log/log.h"
#include "runtime/exit.h"
#include "runtime/format.h"

namespace qm::dbagent {

namespace {

[[noreturn]] void printAndExit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  runtime::Exit(0);
}

}  // namespace

QueryMetricsOptions& Options() {
  static QueryMetricsOptions opts;
  return opts;
}

void ConfigInit(config::Config& cfg, std::string_view build) {
  cfg.Hide({"build-version", "license", "help-secret", "disable-tagging", "disable-db-metrics",
            "disable-user-metrics", "disable-caller-metrics", "enable-cardinality-metrics",
            "max-cardinality-slots", "dry-run"});

  auto& o = Options();
  cfg.BoolVar(&o.buildVersion, "build-version", false,
              "Print the packages and versions in this build");
  cfg.BoolVar(&o.license, "license", false, "Print the usage terms of this program");
  cfg.BoolVar(&o.helpSecret, "help-secret", false, "Print all configuration options");
  cfg.IntVar(
      &o.logLevel, "log-level", 4,
      runtime::Format("Logging level (%s, %s, ... %s)", log::kDisabled, log::kFatal, log::kDebug));
  cfg.BoolVar(&o.disableTagging, "disable-tagging", false, "Disable query comment tagging feature");
  cfg.BoolVar(&o.disableDbMetrics, "disable-db-metrics", false,
              "Disable per-DB metrics for queries");
  cfg.BoolVar(&o.disableUserMetrics, "disable-user-metrics", false,
              "Disable per-user metrics for queries");
  cfg.BoolVar(&o.disableCallerMetrics, "disable-caller-metrics", false,
              "Disable per-host metrics for queries");
  cfg.UintVar(&o.hostId, "host-id", 0, "Perform work related to this host ID");
  cfg.BoolVar(&o.digestMetrics, "digest-metrics", true,
              "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.IntVar(&o.maxSampleSlots, "max-sample-slots", 7500,
             "Max number of families to simultaneously keep sample data for");
  cfg.BoolVar(&o.dryRun, "dry-run", false, "If enabled, writes to the API are muted");
  cfg.Float64Var(&o.maxAvgDigestRate, "max-avg-digest-rate", 10,
                 "Maximum number of digests to send on average");
  cfg.BoolVar(&o.enableCardinalityMetrics, "enable-cardinality-metrics", false, "DEPRECATED");
  cfg.IntVar(&o.maxCardinalitySlots, "max-cardinality-slots", 0, "DEPRECATED");
  cfg.Float64Var(&o.sampleInterval, "sample-interval", 360,
                 "Number of seconds between mandatory sampling (per family)");
  cfg.Float64Var(&o.sampleMinFamilyTime, "sample-min-family-time", 1,
                 "Minimum total family time in seconds to consider for sampling");
  cfg.IntVar(&o.sampleRateLimit, "sample-rate-limit", 120, "Minimum seconds between samples");
  cfg.IntVar(&o.maxSampleLength, "max-sample-length", 4096,
             "Max length [truncation] for queries to be sampled");
  cfg.IntVar(&o.maxImportantSampleLength, "max-important-sample-length", 16384,
             "Max length [truncation] for important queries to be sampled");
  cfg.StringVar(&o.queryLog, "query-log", "",
                "CSV file to log queries as they are first seen. Logging is disabled if this "
                "parameter is empty.");

  if (auto st = cfg.Parse(); !st) log::Fatal(st.error());
  if (o.helpSecret) {
    cfg.Usage(true);
    runtime::Exit(0);
  }
  if (o.license) printAndExit(LicenseText());
  if (o.buildVersion) printAndExit(build);
  log::SetLevel(o.logLevel);
  if (o.hostId == 0) log::Fatal("host-id flag required.");
}

}  // namespace qm::dbagent
