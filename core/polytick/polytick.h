// The multi-rate ticker: one base timer aligned to a phase of the wall clock,
// whose ticks go to any number of named subscriptions. Each subscription has
// a tick queue of capacity 1 and may take only every n-th tick; a reader that
// is late finds the latest tick, and the ticks it missed are counted. No
// delivery ever waits, so a reader that stops reading holds up nobody.
//
//   auto oneSec = polytick::New(1s, 1s);        // ticks on whole seconds
//   auto sub = oneSec->Subscribe("metrics");
//   auto ticks = sub->C();                      // starts delivery
//   while (auto t = ticks->Recv()) { ... }      // ends when the queue closes
//   sub->Unsubscribe();
//
// Stop closes every tick queue; FinishCh closes once the ticker is stopped
// and the last subscription has unsubscribed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "runtime/chan.h"
#include "runtime/done.h"
#include "runtime/duration.h"

namespace qm::core::polytick {

using TickChan = runtime::Chan<runtime::WallTime>;

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The tick queue. The first call starts delivery; it ends (Recv gives
  // nothing) when the subscription is closed.
  virtual std::shared_ptr<TickChan> C() = 0;
  virtual const std::string& Name() const = 0;
  // Closes the tick queue; the name stays subscribed.
  virtual void Nuke() = 0;
  // With p from 1 to 99, closes the queue at a lost tick once fewer than
  // 100 - p percent of the recent ticks were taken in time; any other p
  // turns the rule off.
  virtual void NukeOnDroppedRate(int64_t p) = 0;
  virtual bool NukedByDroppedRate() = 0;
  // Delivers every n-th base tick, the first after n - k - 1 skipped ones
  // (k from 0 to n - 1, else right away); n below 1 delivers nothing.
  virtual void SetPeriod(int64_t n, int64_t k) = 0;
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Ticks taken back unread, over all subscriptions.
  virtual int64_t Dropped() = 0;
  // Every subscription's dropped ticks by name, and "ticker" with the total.
  virtual std::unordered_map<std::string, int64_t> DroppedDetails() = 0;
  // A subscription that never gets a tick but holds back FinishCh until it
  // is unsubscribed (its queue is closed at once).
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  virtual runtime::Done FinishCh() = 0;
  virtual bool IsSubscribed(const std::string& name) = 0;
  // Idempotent.
  virtual void Stop() = 0;
  virtual runtime::Done StopCh() = 0;
  virtual bool Stopped() = 0;
  // A new subscription under `name`, closing the queue of the one it
  // replaces and keeping its dropped count.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
};

// Starts a ticker of `period` (above 0) whose ticks fall where the Unix time
// modulo `period` is `offset` (no alignment for a negative offset). Time
// comes from the injected clock as it is at this call.
std::shared_ptr<Ticker> New(runtime::Duration offset, runtime::Duration period);

}  // namespace qm::core::polytick
