#include "snifferagent/config.h"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include "api-client/client.h"
#include "common/fatal.h"
#include "core/digest/digest.h"
#include "dbagent/config.h"
#include "dbagent/samplestats.h"
#include "log/log.h"
#include "proto/tcp/sniffer/devices/netdevice.h"
#include "proto/tcp/sniffer/reassembly/reassembly.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "queryagent/filter/audit/audit.h"
#include "queryagent/filter/audit_first/audit_first.h"
#include "queryagent/filter/debug_queries/debug_queries.h"
#include "queryagent/filter/pattern/pattern.h"
#include "runtime/format.h"
#include "runtime/procs.h"
#include "runtime/strings.h"
#include "snifferagent/settings.h"
#include "sys/cpuset/cpuset.h"
#include "sys/privileges.h"
#include "sys/ps/bindings.h"
#include "xnet/addr/hostport.h"
#include "xnet/proxy/url.h"
#include "xnet/xnet.h"

namespace qm::snifferagent {

namespace {

// Longest sample text the sibling agent takes.
constexpr int64_t kMaxSampleLength = 63488;

// "debug-queries" names a few ids to follow (an id is at most 20 digits);
// its warnings quote each bad piece cut to kDebugQueriesCut bytes, so the
// log grows with the option, never with its square.
constexpr size_t kMaxDebugQueriesLength = 4096;
constexpr size_t kDebugQueriesCut = 64;

// Options that name files or directories the agent creates, writes or
// reads as root: the cloud's answer may set any other option, but these
// come only from the command line, the environment and local files.
constexpr std::string_view kPathOptions[] = {
    "config-file", "dump-file", "lock-dir", "log-dir", "pid-dir", "query-log", "run-dir",
};

// "log-max-size" is in MB; its byte count must fit in 64 bits.
constexpr int64_t kMaxLogMaxSize = INT64_MAX / 1'000'000;

// Each VLAN level appends one more copy of the whole filter; 802.1ad
// (QinQ) stacks 2 tags, the deepest seen on real networks. 4 leaves room
// for one more provider layer and keeps the filter within 5 copies (with 8
// binds, about 640 BPF instructions, the kernel taking 4096 at most).
constexpr int64_t kMaxVLANLevel = 4;
constexpr int64_t kMaxVLANID = 4095;  // 12 bits

// A frame is decoded only when captured whole. Headers take 66 bytes on
// IPv4 with TCP timestamps (Ethernet 14, IP 20, TCP 32) and 86 on IPv6, and
// the shortest RESP command ("*1\r\n$4\r\nPING\r\n") 14: below 128 nearly every
// frame that carries a command is longer than the snapshot.
constexpr int64_t kWarnSnaplen = 128;

// Options left out of the usage text unless hidden ones are asked for; the
// last two are the query-metrics package's.
const std::vector<std::string> kHidden = {
    "override-os-certs",
    "skip-certs",
    "fetch-config",
    "mysql-metrics-uri",
    "pid-dir",
    "profiling",
    "robust-rate",
    "robust-timeout",
    "binding-add-interfaces",
    "dump-file",
    "capture-mode",
    "capture-subsampling",
    "subsample-scaling",
    "digest-stopwords",
    "tag-with-conn-id-level",
    "query-audit-pattern",
    "enable-audit-first-filter",
    "block-fanout",
    "autolimit-digest-rate",
    "query-log-buffer-size",
    "sample-batch-size",
    "query-log",
    "max-sample-length",
};

void registerOptions(config::Config& cfg, AgentOptions& o) {
  // Cloud, identity and links.
  cfg.Add(&o.apiToken, "api-token", "The token to use for API communications");
  cfg.Add(&o.apiURI, "api-uri", "The URI of the Quillmoor API");
  cfg.Add(&o.proxyURI, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&o.overrideOSCerts, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&o.skipCerts, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that "
          "certificate");
  cfg.Add(&o.fetchConfig, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&o.aggrURI, "aggr-uri", "The URI of the Quillmoor qm-aggregator agent");
  cfg.Add(&o.aggrBinProto, "aggr-bin-proto",
          "Use the binary protocol when sending to qm-aggregator");
  cfg.Add(&o.runDir, "run-dir", "Base run directory for Quillmoor's agents");
  cfg.Add(&o.mysqlMetricsURI, "mysql-metrics-uri", "DEPRECATED: accepted and not used");

  // Process, logging and supervision.
  cfg.Add(&o.logDir, "log-dir",
          "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&o.logType, "log-type", "Output type for logging (file|syslog|stderr)");
  cfg.Add(&o.logMaxSize, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(&o.logMaxBackups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(&o.lockDir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&o.pidDir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&o.numProcs, "num-procs",
          "Number of processors on which the agent's tasks may run at once");
  cfg.Add(&o.profiling, "profiling",
          "Run-time profile to take, as <type>/<interval> (for example cpu/30s)");
  cfg.Add(&o.robustRate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(&o.robustTimeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");

  // Capture.
  cfg.Add(&o.binding, "binding",
          "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  cfg.Add(&o.bindingAddInterfaces, "binding-add-interfaces",
          "Comma separated additional bind strings formatted as interfaceRegex:port");
  cfg.Add(&o.captureDevice, "capture-device",
          "device to listen on; 'any' will listen on all in Linux");
  cfg.Add(&o.dumpFile, "dump-file", "Read from this tcpdump file");
  cfg.Add(&o.captureMode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  cfg.Add(&o.captureBuflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  cfg.Add(&o.captureSnaplen, "capture-snaplen", "Maximum snapshot length to capture");
  cfg.Add(&o.captureTimeout, "capture-timeout",
          "Maximum time to wait before emptying capture buffer");
  cfg.Add(&o.supportIPv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  cfg.Add(&o.vlanLevel, "vlan-level", "Support this many VLAN tags in a packet");
  cfg.Add(&o.vlanID, "vlan-id", "The first VLAN header should match this id");
  cfg.Add(&o.maxConn, "max-conn", "Track at most this many connections");
  cfg.Add(&o.streamLengthLimit, "stream-length-limit",
          "Max. number of packets to track per stream per connection. (To cap memory/gc)");
  cfg.Add(&o.captureSubsampling, "capture-subsampling",
          "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  cfg.Add(&o.subsampleScaling, "subsample-scaling", "Adjust stats to subsampling frequency");

  // Digests, samples and query events.
  cfg.Add(&o.queryObfuscation, "query-obfuscation",
          runtime::Format("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  cfg.Add(&o.maxQuerySlots, "max-query-slots", "Max number of query digests to remember");
  cfg.Add(&o.digestQueueSize, "digest-queue-size",
          "The number of query digests to queue for sending to the api at a time. If more "
          "queries than this are seen in a second they will be discarded, and we will try to "
          "send the digest the next time we see the query.");
  cfg.Add(&o.digestPfxCollapse, "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the "
          "identifier");
  cfg.Add(&o.digestStopwords, "digest-stopwords",
          "List of comma separated words that trigger digest truncation");
  cfg.Add(&o.maxDigestLength, "max-digest-length",
          "Max length of query text to be digested (-1=infinite)");
  cfg.Add(&core::digest::TagDelimiters(), "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, "
          "respectively");
  cfg.Add(&o.tagBlacklist, "tag-blacklist", "List of comma separated tags to be ignored");
  cfg.Add(&o.tagWithConnIDLevel, "tag-with-conn-id-level", "Tag each query with its connection id");
  cfg.Add(&o.disableSampling, "disable-sampling", "Do not take full-text samples of queries");
  cfg.Add(&o.dynSampleText, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(&o.queryCommentPattern, "query-comment-pattern",
          "Whether samples should be restricted to query comments: '' No, '*' Yes, '...' regexp "
          "describing desired part of comment.");
  cfg.Add(&o.queryWhitelistPattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified "
          "defaults to all queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(&o.queryBlacklistPattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not "
          "specified defaults to no queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&o.queryAuditPattern, "query-audit-pattern",
          "Regular expression describing the queries that should be audited. Queries that match "
          "this pattern will be sampled at the first occurrence.");
  cfg.Add(&o.enableAuditFirstFilter, "enable-audit-first-filter",
          "Enable the audit-first query sample filter");
  cfg.Add(&o.debugQueries, "debug-queries", "csv list of query ids to debug");
  cfg.Add(&o.blockFanout, "block-fanout",
          "If set, don't let the fanout task drop query events when the downstream channel is "
          "full.");
  cfg.Add(&o.autolimitDigestRate, "autolimit-digest-rate",
          "Automatically set digest levels to limit digest rate");
  cfg.Add(&o.queryLogBufferSize, "query-log-buffer-size",
          "Buffer size, in bytes, for the query log.");
  cfg.Add(&o.sampleBatchSize, "sample-batch-size", "DEPRECATED");
}

// A text from an option as a warning quotes it: at most `n` bytes.
std::string cut(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "...";
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isHexDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A number of base 10 or 16 of digits only (no sign, no prefix), as
// "debug-queries" and "binding-add-interfaces" write them.
runtime::Result<uint64_t> parseDigits(std::string_view s, int base, int bits) {
  // The errors quote a text cut short: "debug-queries" warns with them.
  if (base == 10 ? !isDigits(s) : !isHexDigits(s)) {
    return runtime::Fail(runtime::Format("parsing %q: invalid syntax", cut(s, kDebugQueriesCut)));
  }
  uint64_t v = 0;
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  for (char c : s) {
    const uint64_t d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (v > (max - d) / static_cast<uint64_t>(base)) {
      return runtime::Fail(
          runtime::Format("parsing %q: value out of range", cut(s, kDebugQueriesCut)));
    }
    v = v * base + d;
  }
  return v;
}

}  // namespace

sys::cpuset::Placement& ProcessorPlacement() {
  static sys::cpuset::Placement placement;
  return placement;
}

namespace {

// Caps the process at `n` processors, chosen by their use and away from
// the server's (the ports of the normalised binds name it); below 1, or at
// least as many as it has, leaves the set as it is.
void limitProcessors(int64_t n, std::string_view binds) {
  std::vector<uint16_t> ports;
  for (auto bind : runtime::Split(binds, ",")) {
    const size_t colon = bind.rfind(':');
    uint16_t port = 0;
    if (colon != std::string_view::npos &&
        std::from_chars(bind.data() + colon + 1, bind.data() + bind.size(), port).ec ==
            std::errc()) {
      ports.push_back(port);
    }
  }
  const int cap = static_cast<int>(std::min<int64_t>(n, INT32_MAX));
  if (ProcessorPlacement().Start(cap, std::move(ports))) {
    runtime::RefreshProcessors();  // the queues' spins follow the new set
  }
}

void configureLogging(const config::Config& cfg, const AgentOptions& o, uint64_t hostId) {
  if (o.logType == "file") {
    // Said on standard error: the log this would size is not open yet.
    if (o.logMaxSize > kMaxLogMaxSize) {
      log::Fatalf("log-max-size must be at most %d (MB), not %d", kMaxLogMaxSize, o.logMaxSize);
    }
    const auto file = runtime::Format("%s_%d.log", cfg.Name, hostId);
    const auto path = (std::filesystem::path(o.logDir) / file).string();
    log::logfile::Options lo{
        // 0 or less never rotates.
        .MaxSize = std::max<int64_t>(o.logMaxSize, 0) * 1'000'000,
        .MaxBackups = o.logMaxBackups,
        .CaptureStderr = true,
        .CaptureStdout = true,
    };
    // A fresh host has no log directory yet; a failure here shows as the
    // open error below.
    std::error_code ignored;
    std::filesystem::create_directories(o.logDir, ignored);
    if (auto st = log::UseLogfile(path, &lo); !st) log::Fatalln(st.error());
  } else if (o.logType == "syslog") {
    if (auto st = log::UseSyslog(runtime::Format("%s_%d", cfg.Name, hostId)); !st) {
      log::Fatalln(st.error());
    }
  } else if (o.logType != "stderr") {
    log::Fatalln("illegal value for --log-type:", o.logType);
  }
  // Applies the level the parse set once more: a source-location level is
  // held as DEBUG, so lines never carry their call site from here on.
  log::SetLevel(log::GetLevel());
}

// Options that would have the capture see nothing, said at the start.
void warnCaptureSizes(const AgentOptions& o) {
  if (o.captureSnaplen > 0 && o.captureSnaplen < kWarnSnaplen) {
    log::Warnf(
        "capture-snaplen %d: frames longer than that are not decoded, and a frame that carries a "
        "command is rarely shorter than %d bytes",
        o.captureSnaplen, kWarnSnaplen);
  }
  if (o.captureSubsampling >= proto::tcp::sniffer::kMaxSubsampling) {
    log::Warnf(
        "capture-subsampling %d: the capture keeps one client connection in %d (any value from %d "
        "up), those whose port ends in a zero byte; with fewer connections it may see none",
        o.captureSubsampling, 1 << proto::tcp::sniffer::kMaxSubsampling,
        proto::tcp::sniffer::kMaxSubsampling);
  }
}

// Ports past 65535 would wrap in the resolver and 0 would match nothing:
// every address option is refused with its text and the reason.
void requireAPIURIPort(const std::string& uri) {
  auto u = xnet::proxy::ParseURL(uri);
  if (!u || u->Port().empty()) return;
  if (auto st = xnet::addr::CheckPort(u->Port()); !st) {
    log::Fatalf("invalid api-uri %s: %v", xnet::proxy::StripUserinfo(uri), st.error());
  }
}

// The binds' ports. "aggr-uri" is left to its address choice, which gives
// up a bad entry and tries the next.
void requireBindingPorts(const AgentOptions& o) {
  // A namespace form is refused whole below.
  if (o.binding.find('@') != std::string::npos) return;
  for (auto item : runtime::Split(o.binding, ",")) {
    const auto colon = item.rfind(':');
    if (colon == std::string_view::npos) continue;
    if (auto st = xnet::addr::CheckPort(item.substr(colon + 1)); !st) {
      log::Fatalf("invalid binding %s: %v", item, st.error());
    }
  }
}

}  // namespace

CaptureSizes RequireCaptureSizes(const AgentOptions& o) {
  // Every source reads these as 64 bits; the capture library and the
  // connection list take 32.
  const struct {
    std::string_view name;
    int64_t value, lo, hi;
  } ranges[] = {
      {"capture-buflen", o.captureBuflen, 0, INT32_MAX},
      {"capture-snaplen", o.captureSnaplen, 0, INT32_MAX},
      {"capture-timeout", o.captureTimeout, 0, INT32_MAX},
      {"vlan-level", o.vlanLevel, 0, kMaxVLANLevel},
      {"vlan-id", o.vlanID, 0, kMaxVLANID},
      {"max-conn", o.maxConn, 1, INT32_MAX},
  };
  for (const auto& r : ranges) {
    if (auto st = config::CheckRange(r.name, r.value, r.lo, r.hi); !st) log::Fatalln(st.error());
  }
  return CaptureSizes{
      .bufLen = static_cast<int32_t>(o.captureBuflen),
      .snapLen = static_cast<int32_t>(o.captureSnaplen),
      .timeoutMs = static_cast<int32_t>(o.captureTimeout),
      .vlanLevel = static_cast<int>(o.vlanLevel),
      .vlanID = static_cast<int>(o.vlanID),
      .maxConn = static_cast<int>(o.maxConn),
  };
}

int64_t SubsampleScale(uint64_t captureSubsampling, bool scaling) {
  if (!scaling) return 1;
  return int64_t{1} << proto::tcp::sniffer::AppliedSubsampling(captureSubsampling);
}

std::set<uint64_t> ParseDebugQueries(std::string_view text) {
  std::set<uint64_t> ids;
  std::set<std::string_view> reported;
  const std::string whole = cut(text, kDebugQueriesCut);
  for (auto raw : runtime::Split(text, " ")) {
    const auto piece = runtime::TrimASCIISpace(raw);
    if (piece.empty()) continue;
    if (auto dec = parseDigits(piece, 10, 64); dec && *dec != 0) {
      ids.insert(*dec);
      continue;
    }
    auto hex = parseDigits(piece, 16, 64);
    if (hex && *hex != 0 && piece.size() == 16) {
      ids.insert(*hex);
      continue;
    }
    if (!reported.insert(piece).second) continue;
    const std::string shown = cut(piece, kDebugQueriesCut);
    std::string why;
    if (!hex) {
      why = hex.error().Text();
    } else if (*hex == 0) {
      why = "query id 0";
    } else {
      why = runtime::Format("parsing %q: not 16 hexadecimal digits", shown);
    }
    log::Warnf("debugQueries(%s) parsing error for [%s]: %v", whole, shown, why);
  }
  return ids;
}

std::vector<std::string> parseIfaceBinding(std::string_view text, bool ipv6) {
  std::vector<std::string> result;
  bool invalid = false;
  for (auto item : runtime::Split(text, ",")) {
    const auto colon = item.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == item.size()) {
      invalid = true;
      continue;
    }
    const auto pattern = runtime::TrimASCIISpace(item.substr(0, colon));
    const auto port = runtime::TrimASCIISpace(item.substr(colon + 1));
    const auto number = parseDigits(port, 10, 16);
    if (pattern.empty() || !number || *number == 0 || *number == 65535) {
      invalid = true;
      continue;
    }
    for (const auto& ip : proto::tcp::sniffer::SniffableDeviceIPs(pattern, ipv6)) {
      auto bind = xnet::addr::JoinHostPort(ip.String(), port);
      if (std::find(result.begin(), result.end(), bind) == result.end()) {
        result.push_back(std::move(bind));
      }
    }
  }
  if (invalid) {
    log::Warnf("parseIfaceBinding: invalid interface/port in %q; result=%v", text, result);
  } else {
    log::Printf("parseIfaceBinding: %q -> %v", text, result);
  }
  return result;
}

void ConfigInit(config::Config& cfg, std::string_view buildVersion) {
  auto& s = Current();
  auto& o = s.options;
  auto& p = s.process;
  auto& q = dbagent::Options();

  cfg.Hide(kHidden);
  registerOptions(cfg, o);
  cfg.MarkSensitive({"api-token", "proxy-uri", "mysql-metrics-uri"});
  dbagent::ConfigInit(cfg, buildVersion);

  // 1-5: rights, the cloud client, the network and the cloud's configuration.
  if (o.dumpFile.empty() && !sys::CurrentProcessHasPrivileges(sys::kElevatedAdmin)) {
    common::Fatalln(9, "need to run as root / elevated admin");
  }
  if (o.apiToken.empty()) common::Fatalln(3, "api-token flag required.");
  requireAPIURIPort(o.apiURI);
  api_client::SetBaseURL(o.apiURI);
  p.apiClient = api_client::NewClient(o.apiToken);
  const xnet::NetOptions net{
      .proxyURI = o.proxyURI, .overrideOsCerts = o.overrideOSCerts, .skipCerts = o.skipCerts};
  if (auto st = xnet::NetSetup(net); !st) {
    common::Fatalln(4, "bad proxy:", st.error());
  }
  if (o.fetchConfig) {
    // Names no option has are passed over as they are read.
    auto reply = p.apiClient->Agents.GetConfig(
        q.hostId, cfg.Name, [&cfg](std::string_view name) { return cfg.IsRegistered(name); });
    if (!reply.Ok()) common::Fatalln(7, "failed to get config from the API:", *reply.Err);
    // The cloud may not turn dynamic sample texts on or off.
    reply.Value.erase("dyn-sample-text");
    for (auto name : kPathOptions) {
      if (reply.Value.erase(std::string(name)) > 0) {
        log::Warnf(
            "ignoring %s from the API: paths come only from the command line, the "
            "environment and configuration files",
            name);
      }
    }
    cfg.SetMultipleWithSource(config::kSourceAPI, reply.Value);
  }

  // 6-9: sample lengths, sampling, dry run, supervision.
  for (int64_t* len : {&q.maxSampleLength, &q.maxImportantSampleLength}) {
    if (*len < 1 || *len > kMaxSampleLength) *len = kMaxSampleLength;
  }
  q.maxImportantSampleLength = std::max(q.maxImportantSampleLength, q.maxSampleLength);
  if (o.dynSampleText) o.disableSampling = false;
  p.apiClient->SetReadOnly(q.dryRun);
  p.robustOptions = robustly::RunOptions{
      .RateLimit = o.robustRate,
      .Timeout = o.robustTimeout,
      .RetryDelay = runtime::Duration{0},
      .PrintStack = true,
      .Logger = [](const std::string& line) { log::Warnln(line); },
  };

  // 10: the log destination; FATAL lines go there from now on.
  configureLogging(cfg, o, q.hostId);
  p.apiClient->SetLog(std::make_shared<api_client::LevelLogger>());
  if (auto u = xnet::proxy::ParseURL(o.apiURI); u && u->scheme == "http") {
    log::Warnf("api-uri %s is not https: the API token is sent in clear text",
               xnet::proxy::StripUserinfo(o.apiURI));
  }

  // 11-16: the server's binds.
  if (o.binding.empty()) log::Fatalln("binding flag required.");
  if (!o.bindingAddInterfaces.empty()) {
    auto extra = parseIfaceBinding(o.bindingAddInterfaces, !o.supportIPv6.Is("false"));
    for (const auto& b : extra) o.binding += "," + b;
  }
  requireBindingPorts(o);
  auto binds = sys::ps::ParseBindings(o.binding, true);
  if (!binds) log::Fatalln("invalid binding", o.binding);
  if (!binds->ns.empty()) log::Fatalln("invalid binding namespace", o.binding);
  p.bindingSpec = o.binding;
  o.binding = binds->GetBinds();
  const bool needsIPv6 = binds->RequiresIPv6();
  p.supportIPv6 = o.supportIPv6.Is("true") || (o.supportIPv6.Is("auto") && needsIPv6);

  // 17-19: capture.
  o.captureMode = runtime::LowerASCII(o.captureMode);
  auto mode = proto::tcp::sniffer::ParseCapSyncMode(o.captureMode);
  if (!mode) log::Fatalln("Unknown capture mode");
  p.captureSyncMode = *mode;
  p.captureSubsampling = proto::tcp::sniffer::AppliedSubsampling(o.captureSubsampling);
  p.subsampleScale = SubsampleScale(o.captureSubsampling, o.subsampleScaling);
  p.StreamLengthLimit = o.streamLengthLimit;
  proto::tcp::sniffer::StreamLengthLimit.store(o.streamLengthLimit);

  // 20: the digest library.
  core::digest::SetCollapsibleIdPrefix(o.digestPfxCollapse.items);
  core::digest::SetStopwords(o.digestStopwords.items);
  core::digest::SetBlacklistedTags(o.tagBlacklist.items);

  p.capture = RequireCaptureSizes(o);
  warnCaptureSizes(o);

  // The options that size queues and sketches, before anything is sized by
  // them (the audit-first filter below).
  dbagent::RequireSizingOptions(dbagent::SizingOptions{
      .digestQueueSize = o.digestQueueSize,
      .maxQuerySlots = o.maxQuerySlots,
      .maxSampleSlots = q.maxSampleSlots,
      .sampleInterval = q.sampleInterval,
      .sampleRateLimit = q.sampleRateLimit,
      .auditFirst = o.enableAuditFirstFilter,
      .maxAvgDigestRate = q.maxAvgDigestRate,
  });

  // 21-23: the sample filters.
  p.extraSampleFilters.clear();
  if (!o.queryAuditPattern.empty()) {
    auto f = queryagent::filter::audit::New(o.queryAuditPattern);
    if (!f) log::Fatalln(f.error());
    p.extraSampleFilters.push_back(*f);
  }
  if (o.enableAuditFirstFilter) {
    auto f = queryagent::filter::audit_first::New(q.maxSampleSlots);
    if (!f) log::Fatalln(f.error());
    p.extraSampleFilters.push_back(*f);
  }
  if (!o.queryWhitelistPattern.empty() || !o.queryBlacklistPattern.empty()) {
    auto f = queryagent::filter::pattern::New(o.queryWhitelistPattern, o.queryBlacklistPattern);
    if (!f) log::Fatalln(f.error());
    p.patternSampleFilter = *f;
  }
  if (o.debugQueries.size() > kMaxDebugQueriesLength) {
    log::Fatalf("debug-queries must be at most %d bytes, not %d", kMaxDebugQueriesLength,
                o.debugQueries.size());
  }
  p.debugQueryIDs = ParseDebugQueries(o.debugQueries);
  std::unordered_map<uint64_t, bool> debugIDs;
  for (auto id : p.debugQueryIDs) debugIDs[id] = true;
  p.extraSampleFilters.push_back(queryagent::filter::debug_queries::New(debugIDs));

  // 24: the comment pattern must compile, though nothing uses it yet.
  if (!o.queryCommentPattern.empty() && o.queryCommentPattern != "*") {
    RE2 re(o.queryCommentPattern, RE2::Quiet);
    if (!re.ok()) {
      log::Fatalf("Invalid query-comment-pattern regexp %q : %v", o.queryCommentPattern,
                  re.error());
    }
  }

  // 25: processors.
  limitProcessors(o.numProcs, o.binding);
}

}  // namespace qm::snifferagent
