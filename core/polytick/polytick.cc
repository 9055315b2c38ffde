#include "core/polytick/polytick.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/clock.h"
#include "runtime/fault.h"
#include "runtime/select.h"
#include "runtime/task.h"

namespace qm::core::polytick {
namespace {

using runtime::WallTime;

// The recent tick outcomes of one subscription, newest in the lowest bit:
// 1 a tick taken in time, 0 a run of lost ticks.
struct movingAverage {
  uint32_t val = 0;
  uint32_t samples = 0;
};

// Outcomes entered before lost ticks may close a subscription.
constexpr uint32_t kFullWindow = 31;

class ticker;

class subscriber final : public Subscriber {
 public:
  subscriber(std::weak_ptr<ticker> owner, std::string name, int64_t dropped)
      : ch(std::make_shared<TickChan>(1)),
        owner(std::move(owner)),
        name(std::move(name)),
        dropped(dropped) {}

  std::shared_ptr<TickChan> C() override;
  const std::string& Name() const override { return name; }
  void Nuke() override;
  void NukeOnDroppedRate(int64_t p) override;
  bool NukedByDroppedRate() override;
  void SetPeriod(int64_t n, int64_t k) override;
  void Unsubscribe() override;

  // Under the owner's mux.
  void closeCh() {
    if (chClosed) return;
    chClosed = true;
    ch->Close();
  }

  // Every field below is guarded by the owner's mux.
  const std::shared_ptr<TickChan> ch;
  const std::weak_ptr<ticker> owner;
  const std::string name;
  bool started = false;
  bool chClosed = false;
  bool unsubscribed = false;
  bool nukedByLostTicks = false;
  bool lastTickLost = false;
  int64_t dropped;
  int64_t period = 1;
  int64_t ticksToSkip = 0;
  int64_t minSuccessPct = 0;
  std::optional<movingAverage> successPct;
};

class ticker final : public Ticker, public std::enable_shared_from_this<ticker> {
 public:
  explicit ticker(runtime::Clock& clock) : clock(clock) {}

  int64_t Dropped() override {
    std::lock_guard lk(mux);
    return dropped;
  }

  std::unordered_map<std::string, int64_t> DroppedDetails() override {
    std::lock_guard lk(mux);
    std::unordered_map<std::string, int64_t> out;
    for (const auto& [name, s] : subscribers) out.emplace(name, s->dropped);
    out["ticker"] = dropped;
    return out;
  }

  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override {
    return subscribe(name, true);
  }
  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override {
    return subscribe(name, false);
  }

  runtime::Done FinishCh() override { return finishCh; }
  runtime::Done StopCh() override { return stopCh; }

  bool IsSubscribed(const std::string& name) override {
    std::lock_guard lk(mux);
    return subscribers.contains(name);
  }

  bool Stopped() override {
    std::lock_guard lk(mux);
    return stopChClosed;
  }

  void Stop() override {
    std::lock_guard lk(mux);
    if (stopChClosed) return;
    stopChClosed = true;
    stopCh.Close();
    if (base) {
      base->Stop();
      base.reset();
    }
    if (aligned) {
      aligned->Stop();
      aligned.reset();
    }
    closeFinishIfDone();
  }

  // The start task: waits for the phase, then runs the tick loop.
  void start(runtime::Duration offset, runtime::Duration period) {
    std::optional<WallTime> first;
    if (offset >= runtime::Duration::zero()) {
      const WallTime now = clock.Now();
      const runtime::Duration c =
          std::chrono::duration_cast<runtime::Duration>(now.time_since_epoch()) % period;
      const runtime::Duration wait = c == offset ? runtime::Duration::zero()
                                     : c < offset ? offset - c
                                                  : offset + period - c;
      // A stop meanwhile ends the wait early; it is seen below.
      if (wait > runtime::Duration::zero()) clock.Sleep(wait, stopCh);
      // One period after the phase, wherever the wake-up landed.
      first = now + wait + period;
    }
    std::shared_ptr<TickChan> ticks;
    {
      std::lock_guard lk(mux);
      if (stopChClosed) {
        closeAll();
        return;
      }
      if (first) {
        this->period = period;
        nextTick = *first;
        aligned = clock.NewTimer(untilLocked(*first));
        ticks = aligned->C();
      } else {
        base = clock.NewTicker(period);
        ticks = base->C();
      }
    }
    loop(ticks);
  }

  // Under mux: the stopped ticker has no subscription left.
  void closeFinishIfDone() {
    if (stopChClosed && !finishChClosed && subscribers.empty()) {
      finishChClosed = true;
      finishCh.Close();
    }
  }

  runtime::Clock& clock;
  runtime::Mutex mux;
  // Guarded by mux.
  std::unordered_map<std::string, std::shared_ptr<subscriber>> subscribers;
  std::optional<runtime::Ticker> base;  // not aligned: a plain periodic timer
  // Aligned: a timer armed afresh at every tick for the next tick time on
  // the wall clock (a whole period after the phase), so a late wake-up, a
  // stall or a clock step moves only the ticks it touches.
  std::optional<runtime::Timer> aligned;
  WallTime nextTick{};
  runtime::Duration period{};
  const runtime::Done stopCh;
  const runtime::Done finishCh;
  bool stopChClosed = false;
  bool finishChClosed = false;
  int64_t dropped = 0;

 private:
  std::shared_ptr<Subscriber> subscribe(const std::string& name, bool dry) {
    std::lock_guard lk(mux);
    int64_t kept = 0;
    if (auto it = subscribers.find(name); it != subscribers.end()) {
      subscriber& old = *it->second;
      kept = old.dropped;
      // Marked even when its queue was already closed (nuked or dry), so that
      // the old reader's Unsubscribe cannot delete its successor.
      old.unsubscribed = true;
      old.closeCh();
    }
    auto s = std::make_shared<subscriber>(weak_from_this(), name, kept);
    if (stopChClosed || dry) s->closeCh();
    subscribers[name] = s;
    return s;
  }

  void loop(const std::shared_ptr<TickChan>& ticks) {
    runtime::Select sel(clock);
    bool running = true;
    sel.Recv(ticks, [&](std::optional<WallTime> t) {
      if (t) {
        tick(*t);
      } else {
        running = false;
      }
    });
    sel.OnDone(stopCh, [&] { running = false; });
    while (running) sel.Wait();
    std::lock_guard lk(mux);
    closeAll();
  }

  // Under mux: from now to the wall time `at`.
  runtime::Duration untilLocked(WallTime at) {
    return std::max(at - clock.Now(), runtime::Duration::zero());
  }

  // The first tick time after `t`: the phase is that of nextTick.
  WallTime stepAfter(WallTime t) const {
    const runtime::Duration since = t - nextTick;
    auto k = since / period;
    if (since < runtime::Duration::zero() && since % period != runtime::Duration::zero()) --k;
    return nextTick + (k + 1) * period;
  }

  void tick(WallTime t) {
    std::lock_guard lk(mux);
    if (stopChClosed) return;
    if (aligned) {
      if (t < nextTick) {
        // Early (the wall clock drifts against the timers' clock) or the
        // wall clock went back: aim at the next tick time from here; no tick
        // goes before its time.
        const WallTime at = stepAfter(t - runtime::Duration(1));
        if (at > t) {
          nextTick = at;
          aligned->Reset(untilLocked(at));
          return;
        }
      }
      // On time or late: one tick for the periods gone, the next on its time.
      nextTick = stepAfter(t);
      aligned->Reset(untilLocked(nextTick));
    }
    for (auto& [name, sp] : subscribers) {
      subscriber& s = *sp;
      if (!s.started || s.chClosed) continue;
      if (s.ticksToSkip != 0) {
        --s.ticksToSkip;
        continue;
      }
      s.ticksToSkip = s.period - 1;
      if (s.ch->TryRecv()) {
        ++s.dropped;
        ++dropped;
        if (s.successPct && !s.lastTickLost) {
          // A run of lost ticks enters one 0.
          s.lastTickLost = true;
          movingAverage& w = *s.successPct;
          const bool full = w.samples >= kFullWindow;
          w.val <<= 1;
          if (!full) {
            ++w.samples;
          } else if (std::popcount(w.val) * 100 / 32 < s.minSuccessPct) {
            s.nukedByLostTicks = true;
            s.closeCh();
            continue;
          }
        }
      } else if (s.successPct) {
        s.lastTickLost = false;
        movingAverage& w = *s.successPct;
        w.val = w.val * 2 + 1;
        if (w.samples < kFullWindow) ++w.samples;
      }
      s.ch->TrySend(t);
    }
  }

  // Under mux.
  void closeAll() {
    for (auto& [name, s] : subscribers) s->closeCh();
  }
};

// Runs `fn` under the owner's mux; nothing when the ticker is gone.
template <typename F>
void underOwner(const std::weak_ptr<ticker>& owner, F&& fn) {
  if (auto t = owner.lock()) {
    std::lock_guard lk(t->mux);
    fn(*t);
  }
}

std::shared_ptr<TickChan> subscriber::C() {
  underOwner(owner, [&](ticker&) { started = true; });
  return ch;
}

void subscriber::Nuke() {
  underOwner(owner, [&](ticker&) { closeCh(); });
}

void subscriber::NukeOnDroppedRate(int64_t p) {
  underOwner(owner, [&](ticker&) {
    if (p >= 1 && p <= 99) {
      minSuccessPct = 100 - p;
      successPct.emplace();
    } else {
      minSuccessPct = 0;
      successPct.reset();
    }
    lastTickLost = false;
  });
}

bool subscriber::NukedByDroppedRate() {
  bool nuked = false;
  underOwner(owner, [&](ticker&) { nuked = nukedByLostTicks; });
  return nuked;
}

void subscriber::SetPeriod(int64_t n, int64_t k) {
  underOwner(owner, [&](ticker&) {
    bool changed;
    if (n < 1) {
      period = 0;
      ticksToSkip = -1;  // lowered on every tick, never 0 again
      changed = true;
    } else {
      changed = n != period;
      period = n;
      ticksToSkip = k >= 0 && k < n ? n - k - 1 : 0;
    }
    if (changed && started && !chClosed) {
      // A tick of the old rhythm still unread counts for the new one.
      if (ch->TryRecv() && ticksToSkip > 0) --ticksToSkip;
    }
  });
}

void subscriber::Unsubscribe() {
  underOwner(owner, [&](ticker& t) {
    if (!unsubscribed) {
      unsubscribed = true;
      t.subscribers.erase(name);
    }
    closeCh();
    t.closeFinishIfDone();
  });
}

}  // namespace

std::shared_ptr<Ticker> New(runtime::Duration offset, runtime::Duration period) {
  if (period <= runtime::Duration::zero()) runtime::Panic("non-positive period for polytick.New");
  auto t = std::make_shared<ticker>(runtime::GetClock());
  runtime::Go("polytick", [t, offset, period] { t->start(offset, period); });
  return t;
}

}  // namespace qm::core::polytick
