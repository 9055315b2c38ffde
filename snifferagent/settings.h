// The agent's options and the process settings derived from them.
//
// The configuration step fills one Settings on the main task before any
// other task exists; everything started afterwards only reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api-client/client.h"
#include "config/value.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "queryagent/filter/filter.h"
#include "queryagent/filter/pattern/pattern.h"
#include "robustly/robustly.h"
#include "runtime/duration.h"

namespace qm::snifferagent {

// One field per option the agent registers itself (the query-metrics options
// live in dbagent::Options()). Field names follow the option names.
struct AgentOptions {
  // Cloud, identity and links.
  std::string apiToken;
  std::string apiURI{api_client::kDefaultBaseURL};
  std::string proxyURI;
  bool overrideOSCerts = false;
  bool skipCerts = false;
  bool fetchConfig = true;
  // The local aggregator's socket first, then its UDP port.
  config::StringSlice aggrURI{"/var/run/quillmoor/qm-aggregator/qm-aggregator.sock",
                              "127.0.0.1:8034"};
  bool aggrBinProto = true;
  std::string runDir = "/var/run/quillmoor";
  std::string mysqlMetricsURI;

  // Process, logging and supervision.
  std::string logDir = "/var/log/quillmoor/";
  std::string logType = "file";
  int64_t logMaxSize = 50;
  int64_t logMaxBackups = 5;
  std::string lockDir = "/var/lock/quillmoor";
  std::string pidDir = "/var/run";
  int64_t numProcs = 1;
  std::string profiling;
  double robustRate = 1;
  runtime::Duration robustTimeout = std::chrono::seconds(5);
  runtime::Duration rtimeWarn = std::chrono::hours(1);

  // Capture.
  std::string binding;
  std::string bindingAddInterfaces;
  std::string captureDevice;
  std::string dumpFile;
  std::string captureMode = "sync";  // the entry point stores "auto" before registering
  int64_t captureBuflen = 8 * 1024 * 1024;
  int64_t captureSnaplen = 65552;
  int64_t captureTimeout = 0;
  config::StringChoose supportIPv6 = config::NewStringChoose("auto", {"false", "true"});
  int64_t vlanLevel = 0;
  int64_t vlanID = 0;
  int64_t maxConn = 8000;
  int64_t streamLengthLimit = 400;  // the entry point stores 100 before registering
  uint64_t captureSubsampling = 0;
  bool subsampleScaling = true;

  // Digests, samples and query events.
  // The entry point builds this choice and registers it.
  config::StringChoose digestMode = config::NewStringChooseMap(
      {{"default", 1}, {"aggressive", 1}, {"hexterminator", 2}, {"cmdonly", 4}}, "default");
  int64_t queryObfuscation = 0;
  int64_t maxQuerySlots = 20000;
  int64_t digestQueueSize = 500;
  config::StringSlice digestPfxCollapse;
  config::StringSlice digestStopwords;
  int64_t maxDigestLength = 2048;
  // "tag-delimiters" is core::digest::TagDelimiters(), registered directly.
  config::StringSlice tagBlacklist{"uuid"};
  uint64_t tagWithConnIDLevel = 0;
  bool disableSampling = false;
  bool dynSampleText = false;
  std::string queryCommentPattern;
  std::string queryWhitelistPattern;
  std::string queryBlacklistPattern;
  std::string queryAuditPattern;
  bool enableAuditFirstFilter = false;
  std::string debugQueries;
  bool blockFanout = false;
  bool autolimitDigestRate = true;
  int64_t queryLogBufferSize = 4096;
  int64_t sampleBatchSize = 0;
};

// The capture options in the widths the capture library and the sniffer
// take, narrowed once their ranges are checked.
struct CaptureSizes {
  int32_t bufLen = 8 * 1024 * 1024;  // "capture-buflen"
  int32_t snapLen = 65552;           // "capture-snaplen"
  int32_t timeoutMs = 0;             // "capture-timeout"
  int vlanLevel = 0;                 // "vlan-level"
  int vlanID = 0;                    // "vlan-id"
  int maxConn = 8000;                // "max-conn"
};

// Process-wide values the configuration step derives.
struct ProcessSettings {
  std::string metricsAgentName = "qm-redis-metrics";
  std::string agentName = "qm_redis_query";
  std::string dbKind = "redis";
  std::string buildVersion;
  bool reportIncompletePayload = true;
  bool supportIPv6 = false;  // the resolved "support-ipv6"
  proto::tcp::sniffer::CapSyncMode captureSyncMode = proto::tcp::sniffer::CapAuto;
  std::string bindingSpec;  // "binding" as the sources gave it, before normalising
  robustly::RunOptions robustOptions;
  // The one API client, made from "api-token".
  std::shared_ptr<api_client::Client> apiClient;
  // The subsampling every sniffer is given: "capture-subsampling" clamped to
  // what the capture filter applies (at most 8).
  uint32_t captureSubsampling = 0;
  CaptureSizes capture;
  // 2 to the power of captureSubsampling (1 with "subsample-scaling" off).
  int64_t subsampleScale = 1;
  int64_t StreamLengthLimit = 100;  // also stored in proto::tcp::sniffer::StreamLengthLimit
  std::set<uint64_t> debugQueryIDs;
  std::vector<queryagent::filter::FilterPtr> extraSampleFilters;
  std::shared_ptr<queryagent::filter::pattern::PatternFilter> patternSampleFilter;  // null: none
  uint32_t DigestMode = 1;      // also stored in core::digest::redis::DigestMode
  bool SamplingEnabled = true;  // also stored in proto::redis::SamplingEnabled
  int64_t timedDurationFloor = -1;
};

struct Settings {
  AgentOptions options;
  ProcessSettings process;
};

// The one Settings of the process.
Settings& Current();

}  // namespace qm::snifferagent
