/*
 * Registers, parses and acts on the query-metrics options. ConfigInit hides the internal options,
 * binds each field of the Options() object to a named option, then parses once. After that it
 * handles the print-and-exit options, applies the log level and demands a host id, in that order.
 * levelValue lets "log-level" take either a level name or a number.
 */
#include "dbagent/config.h"

#include <cstdio>
#include <memory>

#include "log/log.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/strings.h"

namespace qm::dbagent {

namespace {

// Writes the text and a newline to stdout and flushes it before exiting so nothing buffered is
// lost, then ends the process with code 0.
[[noreturn]] void printAndExit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  runtime::Exit(0);
}

// "log-level": a number, or a level's name in any case ("debug", "WARN").
class levelValue final : public config::Value {
 public:
  explicit levelValue(int64_t* p) : p_(p) {}
  // Names are tried first, case-insensitively, against every level from kDisabled to kSource; the
  // text is parsed as an integer only if none matches.
  runtime::Status Set(std::string_view text) override {
    for (int64_t l = log::kDisabled; l <= log::kSource; ++l) {
      if (runtime::EqualFoldASCII(text, log::LogLevel(l).String())) {
        *p_ = l;
        return {};
      }
    }
    auto n = config::ParseInt(text);
    if (!n) {
      // The integer parser's error text leads the message and that error is kept as the cause; the
      // range and the names shown come from the level constants.
      return runtime::Fail(runtime::Error(
          runtime::Format("%s: not a level number (%d to %d) or name (%v, %v, ... %v)",
                          n.error().Text(), int64_t{log::kDisabled}, int64_t{log::kSource},
                          log::kDisabled, log::kFatal, log::kSource),
          n.error()));
    }
    *p_ = *n;
    return {};
  }
  // Always a number, even when a name was given.
  std::string String() const override { return std::to_string(*p_); }

 private:
  int64_t* p_;
};

}  // namespace

QueryMetricsOptions& Options() {
  // A function-local static, built on the first call and shared by every caller.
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
  // The field is set before registering because levelValue takes no default of its own and reads
  // and writes the field directly.
  o.logLevel = 4;
  cfg.Var(
      std::make_unique<levelValue>(&o.logLevel), "log-level",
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

  if (auto st = cfg.Parse(); !st) {
    // A stray argument is a slip of syntax: show how options are written.
    if (st.error().Is(config::ErrUnexpectedArgument())) {
      const std::string usage = cfg.UsageText(false);
      std::fwrite(usage.data(), 1, usage.size(), stderr);
      std::fflush(stderr);
    }
    log::Fatal(st.error());
  }
  // help-secret is checked before license, and license before build-version, so this order, not
  // the order of the arguments, decides which one acts when several are given.
  if (o.helpSecret) {
    cfg.Usage(true);
    runtime::Exit(0);
  }
  if (o.license) printAndExit(LicenseText());
  if (o.buildVersion) printAndExit(build);
  // These steps come after the print options, so -license or -help-secret work without a host id.
  log::SetLevel(o.logLevel);
  if (o.hostId == 0) log::Fatal("host-id flag required.");
}

}  // namespace qm::dbagent
