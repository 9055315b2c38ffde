// What the capture and the decoders gave up, brought to the log: none of it
// is a telemetry point, and without this line it would go unseen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/polytick/polytick.h"

namespace qm::snifferagent {

// The process's counts of what was given up, since the start.
struct Losses {
  uint64_t lostCommands = 0;         // commands lost while they were arriving
  uint64_t skippedBytes = 0;         // request bytes passed over unread
  uint64_t bufferOverloads = 0;      // buffers a bound or "stream-length-limit" dropped
  uint64_t bufferOverloadBytes = 0;  // the bytes those drops gave up
  uint64_t pendingOverloads = 0;     // events sent early by their bound

  static Losses Now();
  bool operator==(const Losses&) const = default;
};

// The INFO line for what grew from `before` to `now`.
std::string LossesLine(const Losses& before, const Losses& now);

// Writes LossesLine on each tick at which the counts have grown since the
// last line, and once more when `ticks` closes if they grew after it.
void ReportLosses(const std::shared_ptr<core::polytick::TickChan>& ticks,
                  const std::function<Losses()>& read = Losses::Now);

// Ticks of the one-second ticker between two readings.
inline constexpr int64_t kLossesPeriod = 60;

}  // namespace qm::snifferagent
