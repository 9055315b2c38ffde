#include "dbagent/samplestats.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <string>

#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "dbagent/prefetch.h"
#include "dbagent/samplechain.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/format.h"

namespace qm::dbagent {
namespace {

namespace filter = queryagent::filter;
namespace lastseen32 = core::stats::sketch::lastseen32;

runtime::Error sketchRefusal(const char* option, std::int64_t v) {
  return runtime::Error(runtime::Format("%v: %s %d (at most %d)", lastseen32::ErrUnsupportedSize(),
                                        option, v, lastseen32::kMaxCapacity),
                        lastseen32::ErrUnsupportedSize());
}

api_client::QuerySample buildSample(const proto::query::QueryEvent& e, filter::Result r,
                                    const SampleSettings& s) {
  std::string_view text = e.Text();
  const bool important = r.Important();
  const auto limit = static_cast<std::size_t>(
      std::max<std::int64_t>(0, important ? s.maxImportantSampleLength : s.maxSampleLength));
  bool truncated = false;
  if (text.size() > limit) {
    text = text.substr(0, limit);
    truncated = true;
    if (important) {
      log::Debugf("Sample text for important query %016x/%s is too long, truncating sample.",
                  e.QueryID(), e.Action());
    } else {
      log::Debugf("Sample text for query %016x/%s is too long, truncating sample.", e.QueryID(),
                  e.Action());
    }
  } else {
    log::Debugf("capturing sample for %016x/%s", e.QueryID(), e.Action());
  }
  api_client::QuerySample q;
  q.Query = e.QueryID();
  q.Database = e.Database();
  q.User = e.User();
  q.Origin = e.Origin();
  q.ApplicationName = e.ApplicationName();
  q.Host = s.hostId;
  q.Ts = filter::UnixSeconds(e.Timestamp());
  q.Latency = filter::Seconds(e.Duration());
  q.Text = text;
  q.Truncated = truncated;
  q.SampleError = e.Error();
  q.SampleWarnings = e.Warnings();
  q.TextEmptyReason = e.TextEmptyReason();
  q.ConnectionId = e.ConnectionId();
  if (auto* in = dynamic_cast<const proto::query::QueryEventInternal*>(&e)) {
    for (auto& [k, v] : in->Internal()) q.Internal[k] = std::string(v.begin(), v.end());
  }
  return q;
}

}  // namespace

runtime::Status CheckSizingOptions(const SizingOptions& o) {
  if (auto ok = queries::CheckSizes(o.digestQueueSize, o.maxQuerySlots); !ok) return ok;
  const bool probabilityOn = o.sampleInterval >= 1 && o.maxSampleSlots > 0;
  if ((probabilityOn || o.auditFirst) && o.maxSampleSlots > lastseen32::kMaxCapacity) {
    return runtime::Fail(sketchRefusal("max-sample-slots", o.maxSampleSlots));
  }
  if (o.auditFirst && o.maxSampleSlots < 1) {
    return runtime::Fail(
        runtime::Format("max-sample-slots must be 1 or more with enable-audit-first-filter, not %d",
                        o.maxSampleSlots));
  }
  if (o.sampleRateLimit > lastseen32::kMaxCapacity) {
    return runtime::Fail(sketchRefusal("sample-rate-limit", o.sampleRateLimit));
  }
  return queryagent::CheckDigestRate(o.maxAvgDigestRate);
}

void RequireSizingOptions(const SizingOptions& o) {
  if (auto ok = CheckSizingOptions(o); !ok) log::Fatalln(ok.error());
}

// Each fixed stage made as its own type: a stage that is off is null, never
// a filter of another type taken for one that is off.
runtime::Result<SampleChain> NewSampleChain(const SampleSettings& s) {
  auto prob = filter::probability::NewIfOn(s.sampleInterval, s.maxSampleSlots, s.random);
  if (!prob) return runtime::Fail(sketchRefusal("max-sample-slots", s.maxSampleSlots));
  auto lim = filter::limit::NewIfOn(s.sampleRateLimit);
  if (!lim) return runtime::Fail(sketchRefusal("sample-rate-limit", s.sampleRateLimit));
  SampleChain c;
  c.longRunning_ = filter::long_running::NewIfOn(s.sampleMinFamilyTime);
  c.probability_ = std::move(*prob);
  c.limit_ = std::move(*lim);
  for (const auto& x : s.extraSampleFilters) {
    if (x && !dynamic_cast<filter::DummyFilter*>(x.get())) c.extra_.push_back(x);
  }
  c.pattern_ = s.patternSampleFilter;
  return c;
}

void LogQuery(QueryLogWriter& w, const proto::query::QueryEvent& e) {
  const std::string when = runtime::TimeString(e.Timestamp());
  const std::string id = std::to_string(e.QueryID());
  const std::string_view row[] = {when, id, e.Digest(), e.Text()};
  if (!w.WriteRow(row)) log::Debugf("Couldn't log query %v", e.QueryID());
}

namespace {

// Events taken with one wake-up, and the runs of outcomes held before they
// are put (the reader counts them; it need not be woken for each). Past
// kOutcomeHold runs held, a put waits for room.
constexpr std::size_t kEventBatch = 64;
constexpr std::size_t kOutcomeBatch = 512;
constexpr std::size_t kOutcomeHold = 4096;
constexpr std::uint32_t kMaxRun = 1u << 30;

// The selection of one run. Per batch of events: one clock read, one lock
// of the digest queue; outcomes go out in order, many with one put.
class Selection {
 public:
  Selection(std::shared_ptr<queries::DigestQueue> digests, std::shared_ptr<QuerySampleChan> samples,
            std::shared_ptr<OutcomeChan> outcomes, const SampleSettings& s, SampleChain filters)
      : digests_(std::move(digests)),
        samples_(std::move(samples)),
        outcomes_(std::move(outcomes)),
        s_(s),
        filters_(std::move(filters)) {
    offers_.reserve(kEventBatch);
    answers_.reserve(kEventBatch);
    held_.reserve(kOutcomeHold + 8 * kEventBatch);
  }

  ~Selection() {
    // A run that ends by a fault still tells the counters it holds nothing.
    if (outcomes_ && outcomes_->Settle(OutcomeChan::kIdle)) {
      outcomes_->TrySend({0, 0, OutcomeChan::kIdle});
    }
  }

  void Run(QueryEventChan& events) {
    std::vector<proto::query::QueryEventPtr> batch;
    batch.reserve(kEventBatch);
    // What is held goes out at each new second of the batches' clock and
    // when the events run dry for good (this task is about to sleep). Once
    // it would fill half the reader's queue, what fits goes without waiting
    // and the rest stays held, in order: a reader that lags a little is
    // caught up at its next run instead of waking this task for each put;
    // only a reader far behind makes the put wait.
    const std::size_t most =
        outcomes_ ? std::clamp<std::size_t>(outcomes_->Cap() / 2, 1, kOutcomeBatch) : 1;
    const bool clocked = samples_ || outcomes_;
    while (events.RecvBatch(batch, kEventBatch, [&] { rest(); }) > 0) {
      // Busy again: what comes now may still be of the last second read.
      if (idle_) settle(sec_);
      idle_ = false;
      const runtime::WallTime now = clocked ? runtime::GetClock().Now() : runtime::WallTime{};
      if (outcomes_) {
        const std::int64_t sec = queryagent::UnixSecond(now);
        if (sec != sec_) {
          flush();
          sec_ = sec;
          settle(sec);
        }
      }
      select(batch, now);
      batch.clear();
      if (held_.size() >= kOutcomeHold) {
        flush();
      } else if (held_.size() >= most) {
        offer();
      }
    }
    rest();
  }

 private:
  // Equal outcomes in a row make one run.
  [[gnu::always_inline]] void put(SampleDigestState v) {
    if (!outcomes_) return;
    if (!held_.empty() && held_.back().state == v && held_.back().n < kMaxRun) {
      ++held_.back().n;
    } else {
      startRun(v);
    }
  }
  [[gnu::noinline]] void startRun(SampleDigestState v) { held_.push_back({v, 1, sec_}); }

  // Everything before second `s` is put; a reader waiting for it is woken.
  void settle(std::int64_t s) {
    if (!outcomes_ || !outcomes_->Settle(s)) return;
    queryagent::OutcomeRun m{0, 0, s};
    outcomes_->SendAll(std::span(&m, 1));
  }

  // About to sleep for events: nothing is held, every second is settled.
  void rest() {
    flush();
    idle_ = true;
    settle(OutcomeChan::kIdle);
  }

  void flush() {
    if (outcomes_ && !held_.empty()) outcomes_->SendAll(held_);
    held_.clear();
  }

  // The held outcomes that fit now, put without waiting.
  void offer() {
    const std::size_t n = outcomes_->TrySendAll(held_);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  }

  void select(const std::vector<proto::query::QueryEventPtr>& batch, runtime::WallTime now) {
    const bool offer = digests_ && !s_.dryRun;
    if (offer) {
      // A blacklisted event offers nothing: an empty digest is known.
      offers_.assign(batch.size(), queries::DigestOffer{});
      ForEachPrefetched(batch, [&](std::size_t i, const auto& e) {
        if (!e.IsBlacklisted()) offers_[i] = queries::DigestOffer{e.QueryID(), e.Digest()};
      });
      answers_.resize(offers_.size());
      digests_->QueueQueryDigests(offers_, answers_);
    }
    auto one = [&](std::size_t i, const auto& e) {
      if (e.IsBlacklisted()) return;
      if (offer) {
        switch (answers_[i]) {
          case queries::DigestQueued:
            put(queryagent::DigestSent);
            if (s_.queryLog) LogQuery(*s_.queryLog, e);
            break;
          case queries::DigestQueueFull:
            put(queryagent::DigestDiscarded);
            break;
          case queries::DigestKnown:
            break;
        }
      }
      if (samples_) sample(now, e);
    };
    // The offers' loop fetched the records already.
    if (offer) {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch[i]) WithRecordType(*batch[i], [&](const auto& typed) { one(i, typed); });
      }
    } else {
      ForEachPrefetched(batch, one);
    }
  }

  template <class E>
  void sample(runtime::WallTime now, const E& e) {
    const filter::Result r = filters_.Check(now, e);
    if (r.Important()) put(queryagent::SampleImportant);
    if (r.Audit()) put(queryagent::SampleAudit);
    if (r.RateLimited()) put(queryagent::SampleRateLimited);
    if (r.Drop()) {
      put(queryagent::SampleDropped);
      return;
    }
    if (!r.Sample() || e.QueryID() == 0) return;
    if (samples_->TrySend(buildSample(e, r, s_))) {
      put(queryagent::SampleSent);
    } else {
      log::Debugf("unable to send sample for %016x/%s", e.QueryID(), e.Action());
      put(queryagent::SampleFailedSend);
    }
  }

  std::shared_ptr<queries::DigestQueue> digests_;
  std::shared_ptr<QuerySampleChan> samples_;
  std::shared_ptr<OutcomeChan> outcomes_;
  const SampleSettings& s_;
  SampleChain filters_;
  std::vector<queries::DigestOffer> offers_;
  std::vector<queries::QueueStatus> answers_;
  std::vector<queryagent::OutcomeRun> held_;  // all of second sec_
  std::int64_t sec_ = std::numeric_limits<std::int64_t>::min();  // of the last batch
  bool idle_ = true;
};

}  // namespace

runtime::Status SampleStats(std::shared_ptr<QueryEventChan> events,
                            std::shared_ptr<queries::DigestQueue> digests,
                            std::shared_ptr<QuerySampleChan> samples,
                            std::shared_ptr<OutcomeChan> outcomes, const SampleSettings& s) {
  auto filters = NewSampleChain(s);
  if (!filters) return runtime::Fail(filters.error());
  Selection(std::move(digests), std::move(samples), std::move(outcomes), s, std::move(*filters))
      .Run(*events);
  return {};
}

}  // namespace qm::dbagent
