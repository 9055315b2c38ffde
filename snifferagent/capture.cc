// The capture: from a file, or one sniffer per device that carries the
// server's binds, with the watchdog and the per-device packet statistics.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checkin/checkin.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "proto/pcap/pcap.h"
#include "proto/redis/conn.h"
#include "proto/tcp/sniffer/devices/netdevice.h"
#include "proto/tcp/sniffer/reassembly/reassembly.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "proto/tcp/sniffer/watchdog/watchdog.h"
#include "queryagent/capture_stats.h"
#include "runtime/clock.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/task.h"
#include "snifferagent/driver.h"
#include "snifferagent/run.h"
#include "snifferagent/settings.h"
#include "sys/mem/mem.h"

namespace qm::snifferagent::detail {

namespace sn = proto::tcp::sniffer;
using namespace std::chrono_literals;

namespace {

constexpr runtime::Duration kAfterFileWait = 1s;
constexpr runtime::Duration kNoDeviceWait = 60s;

// What the capture filter applies, so the telemetry scale matches it.
uint32_t subsampling() { return Current().process.captureSubsampling; }

void prepare(const Run& r, sn::TcpConnectionSniffer& s) {
  s.reportIncompletePayload = Current().process.reportIncompletePayload;
  s.syncMode = Current().process.captureSyncMode;
  if (s.syncMode != sn::CapSync) sn::StartAsyncWorkers();
  s.ConnectionEvent = r.lruChannel;
  // The capture task's events go on when it has read the ring dry, so that
  // on one processor the fan-out takes them in one batch then.
  s.handle->SetPauseHook([events = QueryEvents()] { events->Flush(); });
}

// The held-data bounds follow the memory the process may really use, taken
// once every capture handle and worker exists: at most half of what it may
// still take is held, four parts in the reassembly's buffers to one in the
// events waiting for their reply (the ratio of the defaults), and no bound
// rises above its default. A bound never reaches 0, which means none.
void boundHeldData() {
  constexpr int64_t kMiB = 1 << 20;
  const sys::mem::Headroom room = sys::mem::Available();
  if (room.bytes == 0) return;
  const int64_t budget = static_cast<int64_t>(std::min<uint64_t>(room.bytes / 2, INT64_MAX / 5));
  bool lowered = false;
  auto lower = [&lowered](std::atomic<int64_t>& bound, int64_t share) {
    const int64_t now = bound.load(std::memory_order_relaxed);
    if (now != 0 && share >= now) return now;
    bound.store(share, std::memory_order_relaxed);
    lowered = true;
    return share;
  };
  const int64_t segments = lower(sn::TotalBufferLimit, std::max(budget / 5 * 4, kMiB));
  const int64_t waiting = lower(proto::redis::TotalPendingLimit, std::max(budget / 5, kMiB / 4));
  if (!lowered) return;
  lower(sn::ConnBufferLimit, segments);
  lower(proto::redis::ConnPendingLimit, waiting);
  log::Printf(
      "memory: %s leaves %d MiB; held data bounded to %d MiB of segments and %d MiB of events "
      "waiting for their reply",
      room.source, room.bytes / kMiB, segments / kMiB, waiting / kMiB);
}

void fatalSniffer(const runtime::Error& err) {
  log::Fatalf("error creating sniffer: %s", err.String());
}

void captureFile(Run& r) {
  const auto& o = Current().options;
  log::Printf("creating %s sniffer agent for file: %s", r.agent.name, o.dumpFile);
  const CaptureSizes& c = Current().process.capture;
  auto made = sn::NewTcpDumpSniffer(o.dumpFile, o.binding, Current().process.supportIPv6,
                                    c.vlanLevel, c.vlanID, subsampling(), r.factory);
  if (!made) fatalSniffer(made.error());
  auto sniffer = *made;
  prepare(r, *sniffer);
  boundHeldData();
  checkin::Update("sniffer.Run", checkin::kStarted);
  // What was read before a failure is still processed and sent by the stop.
  if (auto st = sniffer->Run(c.maxConn); !st) r.fileFailure = st.error();
  checkin::Update("sniffer.Run", checkin::kExited);
  runtime::Sleep(kAfterFileWait);
}

void packetStatsTask(Run& r, const std::string& device,
                     std::shared_ptr<sn::TcpConnectionSniffer> sniffer, bool hostStatus) {
  const std::string name = "SamplePacketStats-" + core::telemetry::ScrubMetricNameComponent(device);
  GoRobust(name, [&r, name, device, sniffer, hostStatus] {
    auto st = checkin::Start(name);
    checkin::ExitOnReturn exit(*st);
    Subscription sub(*r.oneSec, name);
    queryagent::SamplePacketStats(device, sniffer, sub.C(), r.stats, hostStatus,
                                  {.hostId = r.host,
                                   .dryRun = r.dryRun,
                                   .agentName = Current().process.agentName,
                                   .subsampleScale = Current().process.subsampleScale});
  });
}

void captureLive(Run& r) {
  const auto& o = Current().options;
  const auto& p = Current().process;
  std::vector<std::string> asked;
  if (!o.captureDevice.empty()) asked.push_back(o.captureDevice);
  std::vector<sn::Netdevice> found =
      sn::GetCaptureDevices(o.captureDevice, o.binding, p.supportIPv6, false);
  log::Printf("Capture devices (%d) can be: %v", found.size(), found);
  std::vector<sn::Netdevice> devices;
  for (const auto& d : found) {
    if (!d.Err && !d.Binds.empty()) devices.push_back(d);
  }
  if (devices.size() < found.size()) {
    if (!devices.empty()) {
      log::Printf("Capture devices (%d) will be: %v", devices.size(), devices);
    } else {
      log::Printf("No capture device matched binding=%s", o.binding);
      if (!r.dryRun) runtime::Sleep(kNoDeviceWait);
    }
  }

  r.pcap = checkin::Start("Pcap");
  r.queryMetrics->MirrorCheckin(*r.pcap);
  runtime::Go("Watchdog", [&r, asked, binding = p.bindingSpec, ipv6 = p.supportIPv6] {
    sn::Watchdog(
        asked, binding, ipv6, r.watchdogQuit,
        {.Ok = [&r] { r.pcap->Ok(); }, .Error = [&r](std::string_view ev) { r.pcap->Error(ev); }},
        [&r] { captureRestartHook(r); });
  });

  // Every device is opened before any runs: a device whose frames would not
  // decode (a tunnel reached by a wildcard bind, say) is left out with a
  // warning, and the capture fails only when none is left.
  std::vector<std::pair<std::string, std::shared_ptr<sn::TcpConnectionSniffer>>> sniffers;
  std::optional<runtime::Error> refused;
  for (size_t k = 0; k < devices.size(); ++k) {
    const sn::Netdevice& dev = devices[k];
    log::Printf("creating %s sniffer agent for device %d of %d: %v", r.agent.name, k + 1,
                devices.size(), dev);
    auto made = sn::NewTcpConnectionSniffer(
        dev, p.capture.bufLen, p.capture.snapLen, p.capture.timeoutMs, p.capture.vlanLevel,
        p.capture.vlanID, subsampling(), r.factory, p.supportIPv6);
    if (!made && made.error().Is(proto::pcap::ErrLinkTypeUnsupported())) {
      log::Warnf("not capturing on %s: %s", dev.Name, made.error().String());
      refused = made.error();
      continue;
    }
    if (!made) fatalSniffer(made.error());
    sniffers.emplace_back(dev.Name, *made);
  }
  if (sniffers.empty() && refused) fatalSniffer(*refused);
  if (Current().process.captureSyncMode != sn::CapSync && !sniffers.empty()) {
    sn::StartAsyncWorkers();
  }
  boundHeldData();

  const size_t n = sniffers.size();
  for (size_t k = 0; k < n; ++k) {
    const std::string& name = sniffers[k].first;
    const std::shared_ptr<sn::TcpConnectionSniffer>& sniffer = sniffers[k].second;
    prepare(r, *sniffer);
    packetStatsTask(r, name, sniffer, k == 0);
    if (k == 0) checkin::Update("sniffer.Run", checkin::kStarted);
    const std::string runName = "sniffer.Run." + name;
    if (k + 1 < n) {
      auto dry = r.oneSec->DrySubscribe(runName);
      runtime::Go(runName, [dry, sniffer, name, maxConn = p.capture.maxConn] {
        sniffer->Run(maxConn);
        dry->Unsubscribe();
        forceExitAfterDevice(name);
      });
      continue;
    }
    auto dry = r.oneSec->DrySubscribe(runName);
    sniffer->Run(p.capture.maxConn);
    checkin::Update("sniffer.Run", checkin::kExited);
    dry->Unsubscribe();
  }
}

}  // namespace

void forceExitAfterDevice(const std::string& device) {
  runtime::Sleep(kOtherDeviceExit);
  // Bounded: the line may wait on a log whose writer is stuck.
  runtime::ExitWithin(0, runtime::kForcedExitBound,
                      [&] { log::Println("Forcing exit from", device, "sniffer"); });
}

void capture(Run& r) {
  if (!Current().options.dumpFile.empty()) {
    captureFile(r);
  } else {
    captureLive(r);
  }
}

void captureRestartHook(const Run& r) {
  if (r.dryRun) return;
  std::string id = core::uuid::Rand();
  api_client::Event ev{
      .Start = core::ts::Now(),
      .UUID = id,
      .Host = r.host,
      .Type = "No TCP Captured",
      .Level = "info",
      .Message = runtime::Format("%s has not sniffed traffic for the past %d minutes; restarting",
                                 r.agent.name, sn::kInactiveMinutes)};
  auto reply = r.agent.client->Events.Create(ev);
  if (r.pcap) r.pcap->Error(reply.Ok() ? id : std::string());
  checkin::Send(r.host);
}

}  // namespace qm::snifferagent::detail
