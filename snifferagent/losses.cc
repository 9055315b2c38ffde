/*
 * Takes snapshots of the capture and decoder loss counters and logs how much they grew. Now()
 * reads five process-wide atomics from the Redis decoder and the TCP reassembly. LossesLine turns
 * two snapshots into one line of differences. ReportLosses reads once, then reads again on every
 * tick and after the channel closes, and writes a line only when a reading differs from the last
 * one logged.
 */
#include "snifferagent/losses.h"

#include <atomic>

#include "log/log.h"
#include "proto/redis/conn.h"
#include "proto/tcp/sniffer/reassembly/reassembly.h"
#include "runtime/format.h"

namespace qm::snifferagent {

Losses Losses::Now() {
  namespace sn = proto::tcp::sniffer;
  namespace redis = proto::redis;
  // The five loads are independent, so one reading may mix counts taken at slightly different
  // moments.
  constexpr auto relaxed = std::memory_order_relaxed;
  return {.lostCommands = redis::LostCommands.load(relaxed),
          .skippedBytes = redis::SkippedBytes.load(relaxed),
          .bufferOverloads = sn::BufferOverloads.load(relaxed),
          .bufferOverloadBytes = sn::BufferOverloadBytes.load(relaxed),
          .pendingOverloads = redis::PendingOverloads.load(relaxed)};
}

std::string LossesLine(const Losses& before, const Losses& now) {
  return runtime::Format(
      "capture losses since the last line: LostCommands=%d SkippedBytes=%d BufferOverloads=%d "
      "BufferOverloadBytes=%d PendingOverloads=%d",
      now.lostCommands - before.lostCommands, now.skippedBytes - before.skippedBytes,
      now.bufferOverloads - before.bufferOverloads,
      now.bufferOverloadBytes - before.bufferOverloadBytes,
      now.pendingOverloads - before.pendingOverloads);
}

void ReportLosses(const std::shared_ptr<core::polytick::TickChan>& ticks,
                  const std::function<Losses()>& read) {
  Losses last = read();
  auto report = [&] {
    const Losses now = read();
    // `last` moves only when a line is written, so each line's differences run from the previous
    // line, across any quiet ticks.
    if (now == last) return;
    log::Printf("%s", LossesLine(last, now));
    last = now;
  };
  while (ticks->Recv()) report();
  // Catches growth after the final tick once Recv reports the channel closed.
  report();
}

}  // namespace qm::snifferagent
