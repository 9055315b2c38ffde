#include "queryagent/trackdigests.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "queryagent/ratedetector/ratedetector.h"
#include "runtime/clock.h"
#include "runtime/format.h"
#include "runtime/select.h"

namespace qm::queryagent {
namespace {

// Runs of outcomes taken with one wake-up at most.
constexpr std::size_t kOutcomeRun = 1024;
// The nap after the runs are counted: runs are few, so a long nap fills the
// queue no more than a quarter and spares thousands of wake-ups a second; a
// tick that comes meanwhile waits for the nap's end.
constexpr std::chrono::microseconds kOutcomeNap{5000};

constexpr std::array<std::string_view, 8> kWords = {
    "samples_sent",        "samples_failedsend", "samples_audit", "samples_important",
    "samples_ratelimited", "samples_dropped",    "digests_sent",  "digests_discarded",
};

std::string prefix() { return "agents." + std::string(kAgentName); }

void addPoint(core::telemetry::Sample& s, std::string name, double v, std::uint8_t type) {
  s.Points[name] = core::telemetry::Specimen{name, v, type};
}

void postRaise(api_client::EventsAPI& events, std::uint64_t host, double rate) {
  api_client::Event e;
  e.Start = core::ts::Now();
  e.UUID = core::uuid::Rand();
  e.Host = host;
  e.Type = "High Distinct Query Rate";
  e.Metric = prefix() + ".digests.avg_tput";
  e.Level = "warn";
  e.Message = runtime::Format(
      "High distinct query rate detected at ~%.1f new queries / sec. The digest level has been "
      "increased in the agent to limit the number of distinct queries. Please contact Quillmoor "
      "for support.",
      rate);
  api_client::Reply r = events.Create(e);
  if (!r.Ok()) {
    log::Warn("Failed to send high distinct query rate event:", *r.Err);
    log::Println(e.Message);
  }
}

}  // namespace

runtime::Status CheckDigestRate(double maxAvgDigestRate) {
  if (!(maxAvgDigestRate > 0)) {
    return runtime::Fail(
        runtime::Format("max-avg-digest-rate must be above 0, not %v", maxAvgDigestRate));
  }
  return {};
}

void TrackSamplesDigests(std::shared_ptr<api_client::EventsAPI> events,
                         std::shared_ptr<OutcomeChan> outcomes, std::shared_ptr<TickChan> ticks,
                         std::shared_ptr<StatsChan> stats, std::uint64_t host, bool dryRun,
                         const DigestRateSettings& settings,
                         proto::redis::digestlevel::DigestLevel& level) {
  std::array<std::uint64_t, 8> counts{};
  ratedetector::Detector detector(settings.maxAvgDigestRate);
  const std::string p = prefix();
  bool running = true;

  auto publish = [&](runtime::WallTime t) {
    core::telemetry::Sample s;
    s.Host = host;
    s.Timestamp = static_cast<core::ts::Ts>(UnixSecond(t));
    for (std::size_t i = 0; i < counts.size(); ++i) {
      addPoint(s, p + "." + std::string(kWords[i]) + ".tput", static_cast<double>(counts[i]),
               core::telemetry::kRunningTotal);
    }
    addPoint(s, p + ".digests.avg_tput", detector.Rate(), core::telemetry::kGauge);
    if (detector.HighRate()) {
      addPoint(s, p + ".digests.high_rate", 1, core::telemetry::kGauge);
      if (settings.autolimit && level.Increase()) {
        postRaise(*events, host, detector.Rate());
        detector = ratedetector::Detector(settings.maxAvgDigestRate);
      }
    }
    if (!dryRun) stats->Send(std::move(s));
  };

  // A tick whose second the sample task has not settled yet: it goes out
  // just before the first run of its second or later.
  std::optional<runtime::WallTime> pending;
  std::int64_t pendingSec = 0;
  auto release = [&] {
    outcomes->StopWaiting();
    publish(*pending);
    pending.reset();
  };

  // Each run counts in its own second: the detector's active seconds are
  // the seconds of the events, however the runs are bunched on the way.
  auto count = [&](const OutcomeRun& r) {
    if (pending && r.sec >= pendingSec) release();
    if (r.n == 0) return;
    if (r.state < counts.size()) {
      counts[r.state] += r.n;
    } else {
      for (std::uint32_t k = 0; k < r.n; ++k) {
        log::Warnln("Unknown Sample status sent to TrackSamplesDigests", int(r.state));
      }
    }
    detector.Inc(r.state == DigestSent ? static_cast<double>(r.n) : 0.0,
                 runtime::WallTime(std::chrono::seconds(r.sec)));
  };

  // One wake-up takes every run there is.
  std::vector<OutcomeRun> run;
  run.reserve(kOutcomeRun);
  auto take = [&](std::optional<OutcomeRun> v) {
    if (!v) {
      running = false;
      return;
    }
    run.assign(1, *v);
    outcomes->TryRecvBatch(run, kOutcomeRun - 1);
    for (const OutcomeRun& r : run) count(r);
  };
  auto onTick = [&](std::optional<runtime::WallTime> t) {
    if (!t) {
      running = false;
      return;
    }
    const std::int64_t sec = UnixSecond(*t);
    if (!outcomes->AwaitSettled(sec)) {
      pending = *t;
      pendingSec = sec;
      return;
    }
    // Settled: what came before the second is queued; count it first.
    pending = *t;
    pendingSec = sec;
    run.clear();
    while (pending && outcomes->TryRecvBatch(run, kOutcomeRun) > 0) {
      for (const OutcomeRun& r : run) count(r);
      run.clear();
    }
    if (pending) release();
  };

  runtime::Select sel;
  sel.Recv(OutcomeChan::Base(outcomes), take);
  sel.Recv(ticks, onTick);
  while (running) {
    if (pending) {
      // The sample task settles the second at its next batch, or when it
      // runs dry; one that is stuck holds the tick no longer than this.
      runtime::Select settle;
      settle.Recv(OutcomeChan::Base(outcomes), take);
      settle.Deadline(runtime::GetClock().Steady() + settings.settleWait, [&] {
        if (pending) release();
      });
      while (pending && running) settle.Wait();
      if (pending) {
        outcomes->StopWaiting();  // the queue or the ticks ended meanwhile
        pending.reset();
      }
      continue;
    }
    // After the runs, a nap lets the next ones gather in the queue instead
    // of each waking this task.
    if (sel.Wait() == 0 && running && !pending) outcomes->Nap(kOutcomeNap);
  }
}

}  // namespace qm::queryagent
