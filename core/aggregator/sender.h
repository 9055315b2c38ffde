// The senders that empty the queue of telemetry samples into the aggregator:
// text lines in datagrams, or observation batches paced over each second.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/aggregator/client.h"
#include "core/telemetry/telemetry.h"
#include "log/log.h"
#include "log/spell.h"
#include "runtime/chan.h"
#include "runtime/duration.h"

namespace qm::core::aggregator {

using SampleChan = runtime::Chan<telemetry::Sample>;
// Told 1 when a sender returns at the ordered stop.
using DoneChan = runtime::Chan<int>;

// The text sender: returns when `samples` is closed. A client that cannot
// be made is a FATAL line. `done` (may be null) gets 1 only on a normal
// return: a fault that the runner restarts never blocks on it.
void SendToAggregator(std::shared_ptr<SampleChan> samples, std::shared_ptr<DoneChan> done,
                      std::string_view address, std::string_view agentName,
                      const log::Logger& logger);

// The paced batch sender, with the same exits.
void SendBatchesToAggregator(std::shared_ptr<SampleChan> samples, std::shared_ptr<DoneChan> done,
                             std::string_view address, std::string_view agentName,
                             const log::Logger& logger);

// Runs the paced sender over `client` until `samples` is closed and all
// queued samples are sent.
void sendBatchesToAggregatorPacket(SampleChan& samples, const log::Logger& logger, Client& client,
                                   std::string_view agentName);

// Tells of a spell of dropped datagrams (the aggregator not reading) once:
// a WARN when drops start, and an INFO with their number once samples go
// through again and none was dropped for a few seconds (a reader that only
// keeps falling behind makes one spell, not a line a second).
class dropSpell {
 public:
  // After the datagrams of one sample were written to `client`.
  void check(const Client& client, const log::Logger& logger);
  bool dropping() const { return spell_.Failing(); }

 private:
  std::uint64_t seen_ = 0;
  log::FailureSpell spell_{{.quiet = std::chrono::seconds(5)}};  // ends 5 s after the last drop
};

// The pacing of the batch sender, driven by the times it is given: samples
// of the current second wait in a queue and leave on 29 ms ticks, spread
// over the first 725 ms of the second by the average observations a second.
class pacedSender {
 public:
  pacedSender(Client& client, const log::Logger& logger, std::string_view agentName);

  // A sample from the queue, received at `now`.
  void onSample(telemetry::Sample s, runtime::WallTime now);
  // A tick of the pacing ticker at `now`.
  void onTick(runtime::WallTime now);
  // Sends everything queued (the queue closed).
  void flush() { pace(true, 0); }

  // Sends one sample at once as observation batches.
  void sendSample(const telemetry::Sample& s);

  double obsPerCycle() const { return obsPerCycle_; }
  std::int64_t obsSent() const { return obsSent_; }
  std::size_t pending() const { return pending_.size(); }
  // Observations left out for names longer than a batch can carry.
  std::uint64_t skippedNames() const { return skippedNames_; }

 private:
  void pace(bool flushAll, std::int64_t elapsedNs);
  // True (and the time noted) when the last report is more than a minute old.
  bool reportDue(std::optional<runtime::SteadyTime>& last);

  Client& client_;
  const log::Logger& logger_;
  std::string countName_;
  std::vector<std::uint8_t> buf_;
  std::optional<runtime::SteadyTime> lastPrintErr_;
  std::optional<runtime::SteadyTime> lastNameWarn_;
  std::deque<telemetry::Sample> pending_;
  std::int64_t obsSent_ = 0;
  double obsPerCycle_ = 100.0;
  std::int64_t queuedSinceUpdate_ = 0;
  std::uint64_t skippedNames_ = 0;
  dropSpell drops_;
};

}  // namespace qm::core::aggregator
