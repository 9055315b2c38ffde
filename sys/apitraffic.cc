/*
 * Turns the API client's cumulative request and byte counters into one telemetry Sample per tick.
 * The per-program totals and per-segment byte totals go out as running totals. The process-wide
 * `agents.all` points carry only the growth since the last tick at which that total grew.
 */
#include "sys/apitraffic.h"

#include <chrono>
#include <string>

#include "api-client/client.h"

namespace qm::sys {

namespace {

using core::telemetry::kCount;
using core::telemetry::kRunningTotal;
using core::telemetry::Sample;
using core::telemetry::Specimen;

// The Specimen copies `name` before it is moved into the key. insert_or_assign lets a later point
// with the same name replace an earlier one.
void put(Sample& s, std::string name, double v, std::uint8_t type) {
  Specimen sp{name, v, type};
  s.Points.insert_or_assign(std::move(name), std::move(sp));
}

}  // namespace

void GetApiTraffic(const std::shared_ptr<runtime::Chan<Sample>>& stats, std::uint64_t host,
                   std::string_view program,
                   const std::shared_ptr<runtime::Chan<runtime::WallTime>>& ticks,
                   checkin::State& st) {
  const std::string prefix =
      "agents." + core::telemetry::ScrubMetricNameComponent(program) + ".api.";
  const std::string reqName = prefix + "total.req_count";
  const std::string bytesName = prefix + "total.bytes_sent";
  std::uint64_t lastReqs = 0, lastBytes = 0;
  while (auto tick = ticks->Recv()) {
    auto t = api_client::GetStats();
    Sample s;
    s.Host = host;
    // The tick's wall time is floored to whole seconds since the epoch.
    s.Timestamp = static_cast<core::ts::Ts>(
        std::chrono::floor<std::chrono::seconds>(tick->time_since_epoch()).count());
    put(s, reqName, static_cast<double>(t.Requests), kRunningTotal);
    put(s, bytesName, static_cast<double>(t.Bytes), kRunningTotal);
    // The count is emitted only on growth. Totals of 100, 100, 150 across three ticks give counts
    // 100, none, 50. A total that stays the same or drops leaves `lastBytes` unchanged.
    if (t.Bytes > lastBytes) {
      put(s, "agents.all.api.total.bytes_sent", static_cast<double>(t.Bytes - lastBytes), kCount);
      lastBytes = t.Bytes;
    }
    if (t.Requests > lastReqs) {
      put(s, "agents.all.api.total.req_count", static_cast<double>(t.Requests - lastReqs), kCount);
      lastReqs = t.Requests;
    }
    // Per-segment points are running totals, written on every tick.
    for (const auto& [seg, n] : t.BySegment) {
      put(s, prefix + core::telemetry::ScrubMetricNameComponent(seg) + ".bytes_sent",
          static_cast<double>(n), kRunningTotal);
    }
    stats->Send(std::move(s));
    // Checks in after each sample is queued, so a blocked send holds back the check-in.
    st.Ok();
  }
}

}  // namespace qm::sys
