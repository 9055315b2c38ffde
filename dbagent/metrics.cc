#include "dbagent/metrics.h"

#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "dbagent/prefetch.h"
#include "dbstatus/dbstatus.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/select.h"
#include "runtime/strings.h"

namespace qm::dbagent {

namespace tm = core::telemetry;

namespace {

// The host part of a client address "host:port" or "[v6]:port".
[[gnu::always_inline]] inline std::string_view originHost(std::string_view o) {
  if (o.front() == '[') {
    size_t close = o.find(']');
    if (close != std::string_view::npos && close > 0) return o.substr(1, close - 1);
    return o;
  }
  return o.substr(0, o.find(':'));
}

// Events taken from the queue per wake before the ticks are looked at again.
constexpr int kEventBurst = 256;

}  // namespace

metricsState::metricsState(const MetricsSettings& cfg)
    : cfg_(cfg),
      totals_(newFamily()),
      latency_(newLatencyHistogram()),
      rateName_("agents." + cfg.agentName + ".queries.tput") {
  totals_.Quantiles.SetEpsilon(0.001);
}

[[gnu::always_inline]] inline metricsState::queryFamily& metricsState::queryOf(std::uint64_t id) {
  if (last_ != nullptr && lastId_ == id) [[likely]]
    return *last_;
  return findQuery(id);
}

metricsState::queryFamily& metricsState::findQuery(std::uint64_t id) {
  auto q = queries_.find(id);
  if (q == queries_.end()) q = queries_.emplace(id, queryFamily{}).first;
  lastId_ = id;
  last_ = &q->second;
  return q->second;
}

// A verb's family: the map holds scrubbed keys only, and scrubbing a key
// gives the key again, so the verb as it came and its scrubbed form always
// name the same family.
[[gnu::always_inline]] inline familyStats* metricsState::verbOf(std::string_view verb,
                                                                resolved& last) {
  if (last.gen == gen_ && runtime::SameText(last.text, verb)) return last.family;
  return resolveVerb(verb, last);
}

familyStats* metricsState::resolveVerb(std::string_view verb, resolved& last) {
  familyStats* f = nullptr;
  auto v = verbs_.find(verb);
  if (v == verbs_.end()) {
    tm::ScrubMetricNameComponentInto(verb, scratch_);
    if (!scratch_.empty()) {
      v = verbs_.find(std::string_view(scratch_));
      if (v == verbs_.end()) v = verbs_.emplace(scratch_, newFamily()).first;
    }
  }
  if (v != verbs_.end()) f = &v->second;
  last.text.assign(verb);
  last.family = f;
  last.gen = gen_;
  return f;
}

[[gnu::always_inline]] inline familyStats* metricsState::callerOf(std::string_view host,
                                                                  resolved& last) {
  if (last.gen == gen_ && runtime::SameText(last.text, host)) return last.family;
  return resolveCaller(host, last);
}

familyStats* metricsState::resolveCaller(std::string_view host, resolved& last) {
  familyStats* f = nullptr;
  tm::ScrubMetricNameComponentInto(host, scratch_);
  if (!scratch_.empty()) {
    auto c = callers_.find(std::string_view(scratch_));
    if (c == callers_.end()) c = callers_.emplace(scratch_, newFamily()).first;
    f = &c->second;
  }
  last.text.assign(host);
  last.family = f;
  last.gen = gen_;
  return f;
}

template <class E>
void metricsState::addOf(const E& e) {
  if (e.IsBlacklisted()) return;
  const std::int64_t d = e.Duration().count();
  const bool timed = d > cfg_.timedDurationFloor && !e.IsCursorOp();
  std::string_view action = e.Action();
  if (action.empty() || action.front() != 'q') return;

  std::array<familyStats*, 4> fams;
  size_t nf = 0;
  fams[nf++] = &totals_;
  queryFamily& q = queryOf(e.QueryID());
  fams[nf++] = &q.stats;

  if (e.DigestIsTruncated()) ++truncatedDigests_;

  if (!cfg_.disableCallerMetrics) {
    std::string_view o = e.Origin();
    if (!o.empty()) {
      // The events of a pipeline come from one connection: its address
      // names the caller of the last event again, whatever the query.
      familyStats* c;
      if (lastOrigin_.gen == gen_ && runtime::SameText(lastOrigin_.text, o)) {
        c = lastOrigin_.family;
      } else {
        c = callerOf(originHost(o), q.caller);
        lastOrigin_.text.assign(o);
        lastOrigin_.family = c;
        lastOrigin_.gen = gen_;
      }
      if (c != nullptr) fams[nf++] = c;
    }
  }
  std::string_view verb = e.Verb();
  if (!verb.empty()) {
    if (familyStats* v = verbOf(verb, q.verb)) fams[nf++] = v;
  }

  if (timed) latency_.Inc(static_cast<double>(d) / 1e9);

  // An error that scrubs to nothing counts as none.
  bool hasError = false;
  if (std::string_view err = e.Error(); !err.empty()) {
    tm::ScrubMetricNameComponentInto(err, errScratch_);
    hasError = !errScratch_.empty();
  }
  // Each accessor once: they may be virtual, and the loop runs per family.
  const std::int64_t lock = e.LockTime().count();
  const std::uint64_t affected = e.AffectedRows();
  const std::uint64_t examined = e.ExaminedRows();
  const std::uint64_t warnings = e.Warnings();
  const bool slow = e.SlowQueryFlag();
  const bool badIndex = e.BadIndexFlag();
  const bool noIndex = e.NoIndexFlag();
  const double dv = static_cast<double>(d);
  for (size_t i = 0; i < nf; ++i) {
    familyStats& f = *fams[i];
    if (timed) {
      ++f.Count;
      f.Duration += d;
    }
    f.Quantiles.Insert(dv);
  }
  // The rest is nearly always 0 or false, which adds nothing.
  const bool rare = (lock != 0 && timed) || (affected | examined | warnings) != 0 || slow ||
                    badIndex || noIndex || hasError;
  if (rare) {
    for (size_t i = 0; i < nf; ++i) {
      familyStats& f = *fams[i];
      if (timed) f.LockTime += lock;
      f.AffectedRows += affected;
      f.ExaminedRows += examined;
      f.Warnings += warnings;
      if (slow) ++f.SlowFlag;
      if (badIndex) ++f.NoGoodIndexFlag;
      if (noIndex) ++f.NoIndexFlag;
      if (hasError) f.addError(errScratch_);
    }
  }
  ++eventsCounted_;
}

void metricsState::add(const proto::query::QueryEvent& e) {
  WithRecordType(e, [&](const auto& typed) { addOf(typed); });
}

// Only the start of a record is read here: its counts and fields, the verb
// and the origin (lines 0 and 1 of a Redis record's block).
void metricsState::addBatch(const std::vector<proto::query::QueryEventPtr>& batch) {
  ForEachPrefetched<kFieldLines>(batch, [&](std::size_t, const auto& e) { addOf(e); });
}

void metricsState::minute() {
  auto idle = [](auto& map, auto count) {
    return std::erase_if(map, [&](const auto& kv) { return count(kv.second) == 0; });
  };
  auto plain = [](const familyStats& f) { return f.Count; };
  idle(queries_, [](const queryFamily& q) { return q.stats.Count; });
  last_ = nullptr;
  // What the queries resolved may point at a family that goes now.
  if (idle(verbs_, plain) + idle(callers_, plain) > 0) ++gen_;
}

std::optional<tm::Sample> metricsState::sample(runtime::WallTime t) {
  if (queries_.empty() && !cfg_.dryRun) return std::nullopt;
  tm::Sample s;
  s.Host = cfg_.hostId;
  s.Timestamp = static_cast<core::ts::Ts>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  char prefix[40];
  for (auto& [id, q] : queries_) {
    std::snprintf(prefix, sizeof prefix, "host.queries.q.%016" PRIx64, id);
    addSpecimens(prefix, true, q.stats, s, cfg_);
  }
  if (totals_.Count > 0) addSpecimens("host.totals.queries", true, totals_, s, cfg_);
  for (auto& [key, f] : verbs_) addSpecimens("host.verbs." + key, false, f, s, cfg_);
  for (auto& [key, f] : callers_) addSpecimens("host.callers." + key, false, f, s, cfg_);
  latency_.AddSpecimen(s);
  latency_.Reset();
  putPoint(s, rateName_, static_cast<double>(eventsCounted_), tm::kRunningTotal);
  putPoint(s, "host.totals.queries.digest_truncated.tput", static_cast<double>(truncatedDigests_),
           tm::kRunningTotal);
  return s;
}

void SampleMetrics(std::shared_ptr<EventChan> events, std::shared_ptr<SampleChan> stats,
                   std::shared_ptr<TimeChan> ticks, std::shared_ptr<TimeChan> minutes,
                   const MetricsSettings& cfg, StatusUpdate update) {
  metricsState st(cfg);
  auto send = [&](runtime::WallTime t) {
    if (auto s = st.sample(t)) {
      stats->Send(std::move(*s));
      dbstatus::SetCheckPoint();
    }
  };
  bool done = false;
  bool eventsOpen = true;
  std::vector<proto::query::QueryEventPtr> burst;
  burst.reserve(kEventBurst);
  // Folds in what `burst` holds and up to a burst of the events ready now;
  // how many of those there were.
  auto foldReady = [&] {
    const size_t n = events->TryRecvBatch(burst, kEventBurst - burst.size());
    st.addBatch(burst);
    burst.clear();  // the events go back to their pool now, not at the next burst
    return n;
  };
  auto onEvent = [&](std::optional<proto::query::QueryEventPtr> ev) {
    if (!ev) {
      eventsOpen = false;
      if (!cfg.dryRun) {
        // The ordered stop: what came since the last sample still goes out,
        // stamped with the second the next tick would have had.
        auto now = runtime::GetClock().Now();
        send(std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1));
        done = true;
      }
      return;
    }
    // With a short burst of what is ready already, so a busy queue costs one
    // wait per burst while the ticks still get their turn.
    burst.push_back(std::move(*ev));
    foldReady();
  };
  auto onMinute = [&](std::optional<runtime::WallTime> t) {
    if (!t) {
      minutes = nullptr;  // a closed minute queue only stops the idle sweep
      return;
    }
    log::Debugln("minute ticker", *t);
    st.minute();
  };
  auto onTick = [&](std::optional<runtime::WallTime> t) {
    if (!t) {
      // The ordered stop closes the events before the ticks, but Select may
      // see both closed at once and pick this one: the events' end still
      // comes first.
      if (eventsOpen && !cfg.dryRun && events->Closed()) {
        while (foldReady() > 0) {
        }
        onEvent(std::nullopt);
      }
      done = true;
      return;
    }
    if (update) update("SampleMetrics", "OK");
    send(*t);
  };

  // A closed queue is always ready, so the wait is rebuilt without it (a
  // dry run goes on ticking after the events end; a closed minute queue
  // only ends the idle sweep).
  while (!done) {
    const bool evOpen = eventsOpen;
    const bool minOpen = minutes != nullptr;
    runtime::Select sel, poll;
    for (runtime::Select* s : {&sel, &poll}) {
      if (evOpen) s->Recv(events, onEvent);
      if (minOpen) s->Recv(minutes, onMinute);
      s->Recv(ticks, onTick);
    }
    const int idle = static_cast<int>(evOpen) + static_cast<int>(minOpen) + 1;
    poll.Default();
    while (!done && evOpen == eventsOpen && minOpen == (minutes != nullptr)) {
      if (poll.Wait() != idle) continue;
      // Nothing ready: a nap on the events lets the fan-out refill their
      // queue without waking this task for each of its batches.
      if (evOpen) {
        events->Nap();
        if (poll.Wait() != idle) continue;
      }
      sel.Wait();
    }
  }
}

}  // namespace qm::dbagent
