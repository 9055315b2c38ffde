// The agent's own traffic to the cloud API as telemetry, once a tick.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "checkin/checkin.h"
#include "core/telemetry/telemetry.h"
#include "runtime/chan.h"
#include "runtime/duration.h"

namespace qm::sys {

// For every tick: one Sample with the request and byte totals of every API
// client ("agents.<program>.api.total.req_count" and ".bytes_sent", and one
// ".bytes_sent" point per first path segment), plus the growth of both
// totals since the last tick at which they grew ("agents.all.api.total.*",
// counts) when they grew; put on `stats` (waiting while it is full), then Ok
// to `st`. Returns when `ticks` is closed.
void GetApiTraffic(const std::shared_ptr<runtime::Chan<core::telemetry::Sample>>& stats,
                   std::uint64_t host, std::string_view program,
                   const std::shared_ptr<runtime::Chan<runtime::WallTime>>& ticks,
                   checkin::State& st);

}  // namespace qm::sys
