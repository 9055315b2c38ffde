// The ordered stop: each queue is closed once its writers are done, and
// each consumer is waited for, so what is queued is processed before the
// process ends.
#include <chrono>
#include <source_location>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/exit.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "snifferagent/run.h"
#include "snifferagent/settings.h"

namespace qm::snifferagent::detail {

using namespace std::chrono_literals;

namespace {

// Waits for `what`'s hand-off (a value, or the close of `ch`). A hand-off
// that does not come within kStopHandOffWait is given up: the queue is
// closed so that a late sender does not block for good, and the stop goes on.
void waitHandOff(const std::shared_ptr<HandOff>& ch, std::string_view what) {
  runtime::Select sel;
  sel.Recv(ch, [](std::optional<int>) {});
  sel.Deadline(kStopHandOffWait);
  if (sel.Wait() == 0) return;
  log::Warnf("stop: gave up waiting for %s after %v", what, kStopHandOffWait);
  ch->Close();
}

}  // namespace

std::string fileFailureText(const Run& r) {
  if (!r.fileFailure) return {};
  return runtime::Format("reading the capture file %s ended early: %s", Current().options.dumpFile,
                         r.fileFailure->Text());
}

void startStopGuard(std::shared_ptr<core::polytick::Ticker> oneSec, std::string name,
                    std::string version, std::string failure) {
  runtime::Go("stopGuard", [ticker = std::move(oneSec), name = std::move(name),
                            version = std::move(version), failure = std::move(failure)] {
    runtime::Sleep(kStopGuard);
    // Bounded: the line may wait on a log whose writer is stuck.
    runtime::ExitWithin(failure.empty() ? 0 : 1, runtime::kForcedExitBound, [&] {
      std::vector<std::string> left;
      for (const auto& [sub, dropped] : ticker->DroppedDetails()) {
        if (sub != "ticker") left.push_back(sub);
      }
      if (!left.empty()) {
        log::Printf("%s version %s exiting main. Some tickers didn't exit: %v", name, version,
                    left);
      } else {
        log::Printf("%s version %s exiting main. SendToAggregator didn't exit.", name, version);
      }
      // Why it is no success, also when the stop does not end by itself.
      if (!failure.empty()) common::logFatal(std::source_location::current(), failure);
    });
  });
}

namespace {

void closeQueryLog(Run& r) {
  if (!r.queryLog) return;
  auto st = r.queryLog->Flush();
  if (!st && r.queryLog->FirstFlushFailure()) {
    log::Warnf("query log flush: %s", st.error().String());
  }
  runtime::RemoveExitFlusher(r.queryLogFlusher);
  r.queryLogFlusher = 0;
  // The flush task and the sample task may still hold it; the last one
  // closes the file.
  r.queryLog.reset();
}

}  // namespace

void orderedStop(Run& r) {
  QueryEvents()->Close();
  r.watchdogQuit.Close();
  r.lruChannel->Close();
  waitHandOff(r.quitSampleStats, "the sample task (SampleStats)");
  r.droppedSamples->Close();
  if (r.samples) r.samples->Close();
  r.connectMetricsExitRequest->Close();
  if (r.quitSendSamples) waitHandOff(r.quitSendSamples, "the sample reader (ConnectToMetrics)");
  r.loginEvents->Close();
  waitHandOff(r.loginEventsDone, "the login statistics (SampleLoginFailureEvents)");
  r.oneSec->Stop();
  // A capture file that was not read to its end must not end as a success,
  // also when the guard ends the stop.
  startStopGuard(r.oneSec, r.agent.name, r.agent.version, fileFailureText(r));
  r.oneSec->FinishCh().Wait();
  r.stats->Close();
  if (!r.dryRun) waitHandOff(r.quitSendAgg, "the aggregator sender (SendToAggregator)");
  closeQueryLog(r);
  log::Printf("%s version %s exiting main", r.agent.name, r.agent.version);
}

}  // namespace qm::snifferagent::detail
