// The driver's own state, shared by its start-up, capture and stop files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "dbagent/querylog.h"
#include "dbagent/samplestats.h"
#include "features/features.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "queryagent/capture_stats.h"
#include "queryagent/metrics_link.h"
#include "runtime/chan.h"
#include "runtime/done.h"
#include "runtime/duration.h"
#include "runtime/error.h"
#include "snifferagent/driver.h"

namespace qm::snifferagent::detail {

using HandOff = runtime::Chan<int>;

struct Run {
  Agent agent;
  DriverHooks hooks;
  proto::tcp::sniffer::TcpConnectionHandlerFactory factory;
  std::uint64_t host = 0;
  bool dryRun = false;

  std::shared_ptr<core::polytick::Ticker> oneSec;
  std::shared_ptr<dbagent::QueryLogWriter> queryLog;  // null: none
  int queryLogFlusher = 0;                            // exit flusher id; 0: none

  std::shared_ptr<queryagent::SampleChan> stats;
  std::shared_ptr<dbagent::QuerySampleChan> samples;  // null with sampling off
  std::shared_ptr<HandOff> quitSampleStats;
  std::shared_ptr<HandOff> quitSendSamples;  // null when neither reader of samples runs
  std::shared_ptr<queryagent::LinkStopHolder> connectMetricsExitRequest =
      std::make_shared<queryagent::LinkStopHolder>();
  std::shared_ptr<HandOff> quitSendAgg;
  runtime::Done watchdogQuit;
  std::vector<std::shared_ptr<dbagent::QueryEventChan>> queryEventFan;
  std::shared_ptr<dbagent::OutcomeChan> droppedSamples;
  std::shared_ptr<proto::tcp::sniffer::ConnectionStateChan> lruChannel;
  std::shared_ptr<HandOff> loginEventsDone;
  std::shared_ptr<queryagent::LoginEventChan> loginEvents;

  std::shared_ptr<features::Feature> queryMetrics;
  std::shared_ptr<checkin::State> pcap;  // live capture only
  // Why the read of the capture file ended early (a failed read or a
  // fault); the process then ends with code 1 once the stop is done.
  std::optional<runtime::Error> fileFailure;
};

// The start line: the agent, its capture and where it sends.
std::string startLine(const Agent& a, std::uint64_t host);
// Steps 1 to 19 of the start.
void start(Run& r, std::string_view buildVersion);
// The capture from the file or the devices; returns when the capture on the
// main task has ended.
void capture(Run& r);
// The ordered stop; returns when the process may end.
void orderedStop(Run& r);
// The stop guard: kStopGuard after it starts, it names the subscriptions of
// `oneSec` still present and ends the process with `code` within a bounded
// time.
inline constexpr runtime::Duration kStopGuard = std::chrono::seconds(4);
void startStopGuard(std::shared_ptr<core::polytick::Ticker> oneSec, std::string name,
                    std::string version, int code = 0);
// What a capture loop of a device other than the last does once its run has
// ended: kOtherDeviceExit later, one line and the process ends with 0, within
// a bounded time.
inline constexpr runtime::Duration kOtherDeviceExit = std::chrono::seconds(10);
[[noreturn]] void forceExitAfterDevice(const std::string& device);
// Called by the watchdog when the capture has seen no traffic for too long.
void captureRestartHook(const Run& r);

// Unsubscribes at the end of the scope (a fault's unwinding included).
class Subscription {
 public:
  Subscription(core::polytick::Ticker& t, const std::string& name) : sub_(t.Subscribe(name)) {}
  ~Subscription() { sub_->Unsubscribe(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  std::shared_ptr<core::polytick::TickChan> C() { return sub_->C(); }
  void SetPeriod(int64_t n, int64_t k) { sub_->SetPeriod(n, k); }

 private:
  std::shared_ptr<core::polytick::Subscriber> sub_;
};

}  // namespace qm::snifferagent::detail
