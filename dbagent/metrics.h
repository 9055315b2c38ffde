// The per-query metrics task: folds query events into per-query, per-verb,
// per-caller and host families and writes one telemetry Sample a second.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/telemetry/telemetry.h"
#include "dbagent/family.h"
#include "proto/query/query.h"
#include "runtime/chan.h"
#include "runtime/duration.h"

namespace qm::dbagent {

using EventChan = runtime::Chan<proto::query::QueryEventPtr>;
using SampleChan = runtime::Chan<core::telemetry::Sample>;
using TimeChan = runtime::Chan<runtime::WallTime>;

// Reports a task's status to the check-in registry (task name, status).
using StatusUpdate = std::function<void(std::string_view task, std::string_view status)>;

// Text keys looked up by string_view, so a lookup allocates nothing.
struct textHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>()(s);
  }
};
using familyMap = std::unordered_map<std::string, familyStats, textHash, std::equal_to<>>;

// The state of one run of SampleMetrics, owned by its task.
class metricsState {
 public:
  explicit metricsState(const MetricsSettings& cfg);

  // One query event (ignored when blacklisted or not a query).
  void add(const proto::query::QueryEvent& e);
  // The events of `batch` in order, as add each (nulls skipped).
  void addBatch(const std::vector<proto::query::QueryEventPtr>& batch);
  // Drops every query, verb and caller family that counted no timed event
  // since the last sample.
  void minute();
  // The sample of the second ending at `t`, emptying the families; none when
  // no query family exists (outside a dry run).
  std::optional<core::telemetry::Sample> sample(runtime::WallTime t);

  std::size_t queries() const { return queries_.size(); }
  std::size_t verbs() const { return verbs_.size(); }
  std::size_t callers() const { return callers_.size(); }

 private:
  // A verb or caller family as one text resolved it: the text as the event
  // gave it (before the scrub) and its family, none when it scrubbed to
  // nothing. Valid while `gen` is the state's generation.
  struct resolved {
    std::string text;
    familyStats* family = nullptr;
    std::uint64_t gen = 0;
  };
  // A query's family with the verb and caller its last event resolved: a
  // query's events nearly always repeat both, and then cost no scrub and no
  // text lookup.
  struct queryFamily {
    familyStats stats = newFamily();
    resolved verb;
    resolved caller;
  };

  // add, for an event of the static type E (a final record type reads its
  // fields without virtual calls).
  template <class E>
  void addOf(const E& e);
  queryFamily& queryOf(std::uint64_t id);
  queryFamily& findQuery(std::uint64_t id);  // queryOf for another query than the last
  familyStats* verbOf(std::string_view verb, resolved& last);
  familyStats* callerOf(std::string_view host, resolved& last);
  // The lookups when `last` does not hold the text.
  familyStats* resolveVerb(std::string_view verb, resolved& last);
  familyStats* resolveCaller(std::string_view host, resolved& last);

  const MetricsSettings cfg_;
  std::unordered_map<std::uint64_t, queryFamily> queries_;
  familyMap verbs_;
  familyMap callers_;
  familyStats totals_;
  histogram latency_;
  std::uint64_t eventsCounted_ = 0;
  std::uint64_t truncatedDigests_ = 0;
  std::string rateName_;
  std::string scratch_;     // scrubbed keys, reused per event
  std::string errScratch_;  // scrubbed error text, reused per event
  // Bumped whenever verb or caller families go, so that no query keeps a
  // pointer to one that is gone. Starts at 1: 0 marks nothing resolved.
  std::uint64_t gen_ = 1;
  // The origin of the last event and its caller family.
  resolved lastOrigin_;
  // The query of the last event: events of a pipelined batch repeat it.
  std::uint64_t lastId_ = 0;
  queryFamily* last_ = nullptr;
};

// Runs until `ticks` closes, or until `events` closes outside a dry run; in
// that case the events counted since the last sample go out in one last
// sample first. Reports "OK" for "SampleMetrics" every second through
// `update` (when given) and stamps dbstatus after every sample sent.
void SampleMetrics(std::shared_ptr<EventChan> events, std::shared_ptr<SampleChan> stats,
                   std::shared_ptr<TimeChan> ticks, std::shared_ptr<TimeChan> minutes,
                   const MetricsSettings& cfg, StatusUpdate update);

}  // namespace qm::dbagent
