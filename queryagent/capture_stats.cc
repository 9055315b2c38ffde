/*
 * Three loops turn capture events and counters into telemetry Samples, one per tick, each stamped
 * with the tick's whole second and the host id and sent on `stats` unless `dryRun` is set. The two
 * event loops wait on their event channel and the tick channel together, count events between
 * ticks, and end when either channel closes. The packet loop polls its sniffer's counters at each
 * tick instead.
 */
#include "queryagent/capture_stats.h"

#include <array>
#include <chrono>

#include "dbstatus/dbstatus.h"
#include "log/log.h"
#include "runtime/select.h"

namespace qm::queryagent {

namespace tm = core::telemetry;

namespace {

// The tick is floored to whole seconds since the epoch, so a tick at 77.9 s gets Timestamp 77.
tm::Sample newSample(const CaptureStatsSettings& cfg, runtime::WallTime t) {
  tm::Sample s;
  s.Host = cfg.hostId;
  s.Timestamp = static_cast<core::ts::Ts>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  return s;
}

// `sp` is built from `name` before `name` is moved into the key; a second put with the same name
// replaces the first point.
void put(tm::Sample& s, std::string name, double v, std::uint8_t type) {
  tm::Specimen sp{name, v, type};
  s.Points.insert_or_assign(std::move(name), std::move(sp));
}

}  // namespace

void SampleSnifferEvents(std::shared_ptr<proto::tcp::sniffer::ConnectionStateChan> events,
                         std::shared_ptr<TickChan> ticks, std::shared_ptr<SampleChan> stats,
                         const CaptureStatsSettings& cfg) {
  static constexpr const char* kNames[9] = {
      ".open.syn.tput",   ".open.nosyn.tput", ".open.hint.tput",     ".close.fin.tput",
      ".close.rst.tput",  ".close.lru.tput",  ".close.hint.tput",    ".close.decoder.tput",
      ".encrypted.tput"};
  const std::string p = "agents." + cfg.agentName + ".connections";
  // Indexed by state: 1 to 9 match kNames[state - 1], slot 0 stays unused, and any other state is
  // ignored. Counts are never reset, so they are running totals since start.
  std::array<std::int64_t, 10> n{};
  bool done = false;
  runtime::Select sel;
  sel.Recv(events, [&](std::optional<proto::tcp::sniffer::ConnectionState> e) {
    if (!e) {
      done = true;
    } else if (*e >= 1 && *e <= 9) {
      ++n[*e];
    }
  });
  sel.Recv(ticks, [&](std::optional<runtime::WallTime> t) {
    if (!t) {
      done = true;
      return;
    }
    tm::Sample s = newSample(cfg, *t);
    for (int i = 1; i <= 9; ++i) put(s, p + kNames[i - 1], static_cast<double>(n[i]), tm::kRunningTotal);
    // Opens (states 1 to 3) minus closes (4 to 8); encrypted (9) is left out. Three syn opens, one
    // fin and one lru close give 3 - 2 = 1.
    put(s, p + ".tracked.count", static_cast<double>(n[1] + n[2] + n[3] - n[4] - n[5] - n[6] - n[7] - n[8]),
        tm::kGauge);
    if (!cfg.dryRun) stats->Send(std::move(s));
  });
  while (!done) sel.Wait();
}

void SamplePacketStats(const std::string& device,
                       std::shared_ptr<proto::tcp::sniffer::TcpConnectionSniffer> sniffer,
                       std::shared_ptr<TickChan> ticks, std::shared_ptr<SampleChan> stats,
                       bool hostStatus, const CaptureStatsSettings& cfg) {
  const std::string d = "agents.all.libpcap." + tm::ScrubMetricNameComponent(device);
  bool seen = false;  // the sniffer was registered at some tick
  // Ends when the ticks close; an error other than EOF only logs and waits for the next tick.
  while (auto t = ticks->Recv()) {
    auto st = sniffer->GetPacketStats();
    if (!st) {
      if (st.error() == runtime::ErrEOF()) {
        if (seen) return;  // it left the registry
        continue;          // not registered yet
      }
      log::Warn("PacketStats: ", st.error());
      continue;
    }
    seen = true;
    tm::Sample s = newSample(cfg, *t);
    put(s, d + ".packets_received.tput", st->Received, tm::kRunningTotal);
    put(s, d + ".packets_captured.tput", st->Captured, tm::kRunningTotal);
    put(s, d + ".packets_dropped.tput", st->Dropped, tm::kRunningTotal);
    put(s, d + ".packets_ifdropped.tput", st->IfDropped, tm::kRunningTotal);
    for (const auto& [name, count] : st->DecodeErr) {
      put(s, d + ".packets_decerr_" + name + ".tput", count, tm::kRunningTotal);
    }
    put(s, d + ".connections_tracked.count", st->ConnTracked, tm::kGauge);
    if (hostStatus && dbstatus::IsAlive()) {
      auto [in, out] = proto::tcp::sniffer::GetGlobalStats();
      // Byte totals are multiplied by the subsample scale: 1000 bytes at scale 4 are reported as
      // 4000.
      auto m = static_cast<std::uint64_t>(cfg.subsampleScale);
      put(s, "host.status.bytes_received", static_cast<double>(in * m), tm::kRunningTotal);
      put(s, "host.status.bytes_sent", static_cast<double>(out * m), tm::kRunningTotal);
    }
    if (!cfg.dryRun) stats->Send(std::move(s));
  }
}

void SampleLoginFailureEvents(std::shared_ptr<TickChan> ticks, std::shared_ptr<SampleChan> stats,
                              std::shared_ptr<LoginEventChan> logins,
                              std::shared_ptr<runtime::Chan<int>> done,
                              const CaptureStatsSettings& cfg) {
  double blocked = 0, failure = 0, other = 0;
  bool finished = false;
  runtime::Select sel;
  sel.Recv(logins, [&](std::optional<LoginEvent> e) {
    if (!e) {
      // `done` closes only when `logins` closes; the ticks closing leaves it open.
      if (done) done->Close();
      finished = true;
      return;
    }
    (*e == 0 ? blocked : *e == 1 ? failure : other) += 1;
  });
  sel.Recv(ticks, [&](std::optional<runtime::WallTime> t) {
    if (!t) {
      finished = true;
      return;
    }
    tm::Sample s = newSample(cfg, *t);
    put(s, "host.auth.blocked.tput", blocked, tm::kGauge);
    put(s, "host.auth.failure.tput", failure, tm::kGauge);
    put(s, "host.auth.other.tput", other, tm::kGauge);
    if (!cfg.dryRun) stats->Send(std::move(s));
    // Reset after each tick, dry run included, so each sample holds only the events of its own
    // interval.
    blocked = failure = other = 0;
  });
  while (!finished) sel.Wait();
}

}  // namespace qm::queryagent
