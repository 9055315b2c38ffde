#include "snifferagent/driver.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "checkin/checkin.h"
#include "common/aggregator/aggregator.h"
#include "dbagent/config.h"
#include "dbagent/family.h"
#include "dbagent/metrics.h"
#include "log/log.h"
#include "options/supervisor.h"
#include "prof/prof.h"
#include "queries/queries.h"
#include "queryagent/fanout.h"
#include "queryagent/metrics_link.h"
#include "queryagent/trackdigests.h"
#include "robustly/robustly.h"
#include "runtime/clock.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/task.h"
#include "signals/signals.h"
#include "snifferagent/config.h"
#include "snifferagent/losses.h"
#include "snifferagent/run.h"
#include "snifferagent/settings.h"
#include "sys/apitraffic.h"
#include "sys/locking/locking.h"
#include "xnet/proxy/url.h"

namespace qm::snifferagent {

using namespace std::chrono_literals;

namespace {

// Made before main runs, so a handler can never find it missing.
const std::shared_ptr<proto::redis::QueryEventChan> queryEvents =
    runtime::MakeTicketChan<proto::query::QueryEventPtr>(kQueryEventsCapacity);

// Seconds between two looks at the load of the agent's processors.
constexpr int64_t kPlacementPeriod = 2;

std::string ipv6Text() {
  std::string text = Current().process.supportIPv6 ? "enabled" : "disabled";
  if (Current().options.supportIPv6.String() == "auto") text = "auto->" + text;
  return text;
}

}  // namespace

std::string detail::startLine(const Agent& a, std::uint64_t host) {
  const auto& o = Current().options;
  // What the capture filter applies, which may be less than was asked for.
  const uint32_t applied = Current().process.captureSubsampling;
  std::string subsampling;
  if (applied != 0) subsampling = runtime::Format("subsampling 2**%d, ", applied);
  return runtime::Format(
      "%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) maxConn=%d "
      "maxDigestSlots=%d, %ssending to %v and %s",
      a.name, a.version, o.captureMode, o.numProcs, host, Current().process.bindingSpec,
      ipv6Text(), o.maxConn, o.maxQuerySlots, subsampling, o.aggrURI.items,
      xnet::proxy::StripUserinfo(o.apiURI));
}

namespace {

void logStartLine(const Agent& a, std::uint64_t host) { log::Println(detail::startLine(a, host)); }

// The reports the start makes to the cloud, in order, each waited for at
// most checkin::kReportWait: a cloud that does not answer must not hold back
// the capture. Once one went unanswered the cloud is taken as silent and the
// next ones are sent without a wait, so the start waits one bound, not one
// per report. A call runs on to its own time-out on a task of its own, so it
// must own what it uses.
class StartReports {
 public:
  void Send(const std::string& what, const std::function<void()>& call) {
    if (silent_) {
      if (auto st = runtime::TryGo(what, call); !st) {
        log::Warnln(st.error());
        call();
        return;
      }
      log::Warnf("%s: sent without waiting, the cloud left an earlier report unanswered", what);
      return;
    }
    auto done = runtime::RunWithin(what, checkin::kReportWait, call);
    if (!done) {
      log::Warnln(done.error());
      call();
    } else if (!*done) {
      silent_ = true;
      log::Warnf("%s: no answer from the cloud within %v; going on without it", what,
                 checkin::kReportWait);
    }
  }

 private:
  bool silent_ = false;
};

void reportConfig(const Agent& a, std::uint64_t host, StartReports& reports) {
  if (!Current().options.fetchConfig || !a.currentConfig || !a.client) return;
  std::map<std::string, api_client::ConfigElem> elems;
  for (const auto& [name, opt] : a.currentConfig()) {
    api_client::ConfigElem e{.Value = opt.Value, .Source = opt.Source, .Sensitive = opt.Sensitive};
    if (e.Sensitive) e.Value.clear();
    // A password in the API's address is no business of the report.
    if (name == "api-uri") e.Value = xnet::proxy::StripUserinfo(e.Value);
    elems.emplace(name, std::move(e));
  }
  reports.Send("config report", [client = a.client, host, name = a.name, elems] {
    auto reply = client->Agents.ReportConfig(host, name, elems);
    if (!reply.Ok()) {
      log::Warnf("can't report config to API: %s",
                 reply.Err ? reply.Err->String() : std::string("no answer"));
    }
  });
}

void openQueryLog(detail::Run& r) {
  const std::string& path = dbagent::Options().queryLog;
  if (path.empty()) return;
  auto w = dbagent::QueryLogWriter::Open(path, Current().options.queryLogBufferSize);
  if (!w) {
    // Without a word the whole query log would be lost unnoticed.
    log::Warnf("couldn't open %s to log queries: %s", path, w.error().String());
    return;
  }
  r.queryLog = std::shared_ptr<dbagent::QueryLogWriter>(std::move(*w));
  // The interrupt path and the forced exits end the process without the
  // ordered stop: the rows of the last second still reach the file.
  std::weak_ptr<dbagent::QueryLogWriter> weak = r.queryLog;
  r.queryLogFlusher = runtime::AddExitFlusher([weak] {
    if (auto w = weak.lock()) (void)w->Flush();
  });
  auto sub = std::make_shared<detail::Subscription>(*r.oneSec, "CsvWriter");
  runtime::Go("CsvWriter", [sub, w = r.queryLog] {
    auto ticks = sub->C();
    // A lasting failure (a full disk) warns once, not every second.
    while (ticks->Recv()) w->FlushOrWarn();
  });
}

void startProfiler(const Agent& a, std::uint64_t host) {
  const std::string& option = Current().options.profiling;
  if (option.empty() || !a.client) return;
  runtime::Go("profiler", [client = a.client, host, name = a.name, option] {
    runtime::Error err = prof::Profile(*client, host, name, option);
    log::Println(err.String());
  });
}

void checkIn(const Agent& a, std::uint64_t host, bool dryRun, std::string_view buildVersion,
             StartReports& reports) {
  checkin::Setup(a.name, a.version, buildVersion, a.client);
  if (dryRun || !a.client) return;
  // In this order; a silent cloud holds the start back one bound only.
  reports.Send("checkin", [host] { checkin::Send(host); });
  reports.Send("agent startup event", [client = a.client, host, name = a.name, v = a.version] {
    checkin::SendStartupEvent(*client, host, name, v);
  });
}

// Empties `ch` until it is closed.
template <class T>
void drain(const std::shared_ptr<runtime::Chan<T>>& ch) {
  while (ch->Recv()) {
  }
}

void startSampleReaders(detail::Run& r) {
  if (!Current().options.disableSampling) {
    r.samples = runtime::MakeChan<api_client::QuerySample>(kQueryEventsCapacity / 10);
    if (r.dryRun) {
      r.quitSendSamples = runtime::MakeChan<int>(0);
      runtime::Go("drainSamples", [samples = r.samples, quit = r.quitSendSamples] {
        drain(samples);
        quit->Send(0);
      });
    }
  }
  if (r.dryRun) return;
  r.quitSendSamples = runtime::MakeChan<int>(0);
  GoRobust("ConnectToMetrics", [&r] {
    queryagent::ConnectToMetrics(r.samples, r.quitSendSamples, Current().options.runDir, r.host,
                                 nullptr, r.connectMetricsExitRequest,
                                 Current().process.metricsAgentName);
  });
}

void startCheckinTasks(detail::Run& r) {
  if (r.dryRun) return;
  GoRobust("SendLoop", [&r] {
    detail::Subscription sub(*r.oneSec, "SendLoop");
    checkin::SendLoop(r.host, sub.C());
  });
  GoRobust("GetApiTraffic", [&r] {
    auto st = checkin::Start("GetApiTraffic");
    checkin::ExitOnReturn exit(*st);
    detail::Subscription sub(*r.oneSec, "GetApiTraffic");
    sys::GetApiTraffic(r.stats, r.host, r.agent.name, sub.C(), *st);
  });
}

dbagent::MetricsSettings metricsSettings(const detail::Run& r) {
  const auto& p = Current().process;
  return {.dbKind = p.dbKind,
          .subsampleScale = p.subsampleScale,
          .timedDurationFloor = p.timedDurationFloor,
          .disableCallerMetrics = dbagent::Options().disableCallerMetrics,
          .dryRun = r.dryRun,
          .hostId = r.host,
          .agentName = p.agentName};
}

queryagent::CaptureStatsSettings captureStatsSettings(const detail::Run& r) {
  const auto& p = Current().process;
  return {.hostId = r.host,
          .dryRun = r.dryRun,
          .agentName = p.agentName,
          .subsampleScale = p.subsampleScale};
}

dbagent::SampleSettings sampleSettings(const detail::Run& r) {
  const auto& q = dbagent::Options();
  const auto& p = Current().process;
  dbagent::SampleSettings s;
  s.hostId = r.host;
  s.dryRun = r.dryRun;
  s.maxSampleLength = q.maxSampleLength;
  s.maxImportantSampleLength = q.maxImportantSampleLength;
  s.sampleMinFamilyTime = q.sampleMinFamilyTime;
  s.sampleInterval = q.sampleInterval;
  s.maxSampleSlots = q.maxSampleSlots;
  s.sampleRateLimit = q.sampleRateLimit;
  s.extraSampleFilters = p.extraSampleFilters;
  s.patternSampleFilter = p.patternSampleFilter;
  s.queryLog = r.queryLog;
  return s;
}

// The sample task: digests and samples from the fan-out's second output.
void sampleStatsTask(detail::Run& r) {
  const auto& o = Current().options;
  auto st = checkin::Start("SampleStats");
  checkin::ExitOnReturn exit(*st);
  auto sub = r.oneSec->Subscribe("DigestQueue");
  runtime::Done senderDone;
  auto queue = [&] {
    try {
      return queries::NewDigestQueue(
          o.digestQueueSize, o.maxQuerySlots, o.queryObfuscation,
          std::shared_ptr<api_client::QueriesAPI>(r.agent.client, &r.agent.client->Queries),
          sub->C(), [senderDone] { senderDone.Close(); });
    } catch (...) {
      // Its sender could not start: the task is run again without a
      // subscription left behind, which would hold up the stop.
      sub->Unsubscribe();
      throw;
    }
  }();
  if (!queue) {
    sub->Unsubscribe();
    log::Warnf("SampleStats: %s", queue.error().String());
    r.quitSampleStats->Send(0);
    return;
  }
  struct CloseQueue {
    queries::DigestQueue& q;
    ~CloseQueue() { q.Close(); }
  } closeQueue{**queue};
  auto status = dbagent::SampleStats(r.queryEventFan[1], *queue, r.samples, r.droppedSamples,
                                     sampleSettings(r));
  if (!status) log::Warnf("SampleStats: %s", status.error().String());
  (*queue)->Close();
  sub->Unsubscribe();
  // Both ends of the sender are closed: its last call takes what is left.
  if (!senderDone.WaitFor(kDigestSenderWait)) {
    log::Warnf("SampleStats: the digest sender did not finish within %v", kDigestSenderWait);
  }
  r.quitSampleStats->Send(0);
}

void startQueryTasks(detail::Run& r) {
  const auto& o = Current().options;
  const bool block = o.blockFanout;
  r.queryEventFan = queryagent::FanOut(queryEvents, queryEvents->Cap(), block ? 2 : 1, block ? 0 : 1);
  r.droppedSamples =
      std::make_shared<queryagent::OutcomeChan>(static_cast<std::size_t>(o.digestQueueSize));

  GoRobust("SampleMetrics", [&r] {
    auto st = checkin::Start("SampleMetrics");
    checkin::ExitOnReturn exit(*st);
    detail::Subscription sub(*r.oneSec, "SampleMetrics");
    runtime::Ticker minute = runtime::NewTicker(60s);
    dbagent::SampleMetrics(r.queryEventFan[0], r.stats, sub.C(), minute.C(), metricsSettings(r),
                           [](std::string_view n, std::string_view s) { checkin::Update(n, s); });
  });
  GoRobust("TrackSamplesDigests", [&r] {
    auto st = checkin::Start("TrackSamplesDigests");
    checkin::ExitOnReturn exit(*st);
    detail::Subscription sub(*r.oneSec, "TrackSamplesDigests");
    queryagent::TrackSamplesDigests(
        std::shared_ptr<api_client::EventsAPI>(r.agent.client, &r.agent.client->Events),
        r.droppedSamples, sub.C(), r.stats, r.host, r.dryRun,
        {.maxAvgDigestRate = dbagent::Options().maxAvgDigestRate,
         .autolimit = Current().options.autolimitDigestRate});
  });
  GoRobust("SampleStats", [&r] { sampleStatsTask(r); });
}

void startCaptureStatsTasks(detail::Run& r) {
  r.lruChannel = runtime::MakeChan<proto::tcp::sniffer::ConnectionState>(64);
  GoRobust("SampleSnifferEvents", [&r] {
    auto st = checkin::Start("SampleSnifferEvents");
    checkin::ExitOnReturn exit(*st);
    detail::Subscription sub(*r.oneSec, "SampleSnifferEvents");
    queryagent::SampleSnifferEvents(r.lruChannel, sub.C(), r.stats, captureStatsSettings(r));
  });
  r.loginEventsDone = runtime::MakeChan<int>(0);
  r.loginEvents = runtime::MakeChan<queryagent::LoginEvent>(64);
  GoRobust("SampleLoginFailureEvents", [&r] {
    auto st = checkin::Start("SampleLoginFailureEvents");
    checkin::ExitOnReturn exit(*st);
    detail::Subscription sub(*r.oneSec, "SampleLoginFailureEvents");
    queryagent::SampleLoginFailureEvents(sub.C(), r.stats, r.loginEvents, r.loginEventsDone,
                                         captureStatsSettings(r));
  });
  // The processors "num-procs" chose are looked at again while other work
  // on the host comes and goes.
  if (!ProcessorPlacement().Chosen().empty()) {
    GoRobust("PlaceTasks", [&r] {
      detail::Subscription sub(*r.oneSec, "PlaceTasks");
      sub.SetPeriod(kPlacementPeriod, 0);
      while (sub.C()->Recv()) ProcessorPlacement().Check();
    });
  }
  GoRobust("LogCaptureLosses", [&r] {
    detail::Subscription sub(*r.oneSec, "LogCaptureLosses");
    sub.SetPeriod(kLossesPeriod, 0);
    ReportLosses(sub.C());
  });
}

void startStatsReader(detail::Run& r) {
  if (r.dryRun) {
    runtime::Go("drainStats", [stats = r.stats] { drain(stats); });
    return;
  }
  if (r.hooks.aggregator) {
    runtime::Go("SendToAggregator", [&r] { r.hooks.aggregator(r.stats, r.quitSendAgg); });
    return;
  }
  GoRobust("SendToAggregator", [&r] {
    const auto& o = Current().options;
    common::aggregator::SendToAggregator(o.aggrURI.items, o.aggrBinProto, r.agent.name, r.stats,
                                         r.quitSendAgg);
  });
}

}  // namespace

const std::shared_ptr<proto::redis::QueryEventChan>& QueryEvents() { return queryEvents; }

void GoRobust(std::string name, std::function<void()> fn) {
  runtime::Go(std::move(name), [fn = std::move(fn)] {
    robustly::Run(fn, &Current().process.robustOptions);
  });
}

std::shared_ptr<features::Feature> initFeatures(core::polytick::Ticker& oneSec,
                                                const Agent& agent) {
  auto metrics = features::Register("Query Metrics", "On-host query metrics");
  metrics->SetState(features::ServiceState::kInitializing);
  auto samples = features::Register("Query Samples", "Query samples");
  samples->SetState(Current().options.disableSampling ? features::ServiceState::kDisabled
                                                      : features::ServiceState::kOk);
  auto sub = oneSec.Subscribe("FeatureSendLoop");
  GoRobust("FeatureSendLoop", [sub, name = agent.name, host = dbagent::Options().hostId,
                               client = agent.client] {
    features::SendLoop(name, host, client->Agents, sub->C());
    sub->Unsubscribe();
  });
  return metrics;
}

namespace detail {

void start(Run& r, std::string_view buildVersion) {
  const auto& o = Current().options;
  // 1. One agent per host id, unless a supervisor holds the lock for us.
  if (!options::IsSupervisorChild()) {
    sys::locking::LockProcessOrExit(o.lockDir, sys::locking::LockName(r.agent.name, r.host));
  }
  r.oneSec = core::polytick::New(1s, 1s);
  logStartLine(r.agent, r.host);
  // main starts the interrupt task on its first line; from here on the
  // interrupt reports the shutdown to the cloud.
  signals::StartInterruptTask(r.agent.name, r.agent.version);
  signals::ReportShutdownTo(r.agent.client, r.host);
  StartReports reports;
  reportConfig(r.agent, r.host, reports);
  openQueryLog(r);
  startProfiler(r.agent, r.host);
  checkIn(r.agent, r.host, r.dryRun, buildVersion, reports);

  r.stats = runtime::MakeChan<core::telemetry::Sample>(400);
  startSampleReaders(r);
  r.quitSendAgg = runtime::MakeChan<int>(0);
  r.quitSampleStats = runtime::MakeChan<int>(0);
  startCheckinTasks(r);
  r.queryMetrics = initFeatures(*r.oneSec, r.agent);
  startQueryTasks(r);
  startCaptureStatsTasks(r);
  startStatsReader(r);
}

}  // namespace detail

void RunSnifferAgent(const Agent& agent, std::string_view buildVersion, bool /*synResponse*/,
                     proto::tcp::sniffer::TcpConnectionHandlerFactory handlerFactory,
                     const DriverHooks& hooks) {
  // Tasks refer to it until the process ends, also after this returns.
  auto* r = new detail::Run;
  r->agent = agent;
  r->hooks = hooks;
  r->factory = std::move(handlerFactory);
  r->host = dbagent::Options().hostId;
  r->dryRun = dbagent::Options().dryRun;
  detail::start(*r, buildVersion);
  if (r->hooks.started) r->hooks.started(*r->oneSec);
  detail::capture(*r);
  detail::orderedStop(*r);
  if (r->fileFailure) log::Fatalln(detail::fileFailureText(*r));
}

}  // namespace qm::snifferagent
