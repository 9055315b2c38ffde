// Telemetry of the capture side, one Sample a second each: connection
// events of all sniffers, one device's capture counters, and login events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/telemetry/telemetry.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/chan.h"
#include "runtime/duration.h"

namespace qm::queryagent {

using SampleChan = runtime::Chan<core::telemetry::Sample>;
using TickChan = runtime::Chan<runtime::WallTime>;
using LoginEvent = std::uint8_t;  // 0 blocked, 1 failed, other
using LoginEventChan = runtime::Chan<LoginEvent>;

struct CaptureStatsSettings {
  std::uint64_t hostId = 0;
  bool dryRun = false;
  std::string agentName = "qm_redis_query";
  std::int64_t subsampleScale = 1;
};

// Counts connection events since start; returns when either queue closes.
void SampleSnifferEvents(std::shared_ptr<proto::tcp::sniffer::ConnectionStateChan> events,
                         std::shared_ptr<TickChan> ticks, std::shared_ptr<SampleChan> stats,
                         const CaptureStatsSettings& cfg);

// One device's capture counters each tick; with `hostStatus` also the host's
// byte totals while the metrics pipeline is alive. Waits (no sample) while
// its sniffer has not registered yet; returns once a sniffer it saw running
// has left the registry, or when the ticks end.
void SamplePacketStats(const std::string& device,
                       std::shared_ptr<proto::tcp::sniffer::TcpConnectionSniffer> sniffer,
                       std::shared_ptr<TickChan> ticks, std::shared_ptr<SampleChan> stats,
                       bool hostStatus, const CaptureStatsSettings& cfg);

// Login events per interval (gauges); closes `done` (may be null) when
// `logins` closes.
void SampleLoginFailureEvents(std::shared_ptr<TickChan> ticks, std::shared_ptr<SampleChan> stats,
                              std::shared_ptr<LoginEventChan> logins,
                              std::shared_ptr<runtime::Chan<int>> done,
                              const CaptureStatsSettings& cfg);

}  // namespace qm::queryagent
