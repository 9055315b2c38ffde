// Telemetry records: one second of a host's metrics, its points, and the flat
// form in which each point is sent.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ts/ts.h"

namespace qm::core::telemetry {

// Type codes of a point; the aggregator encoders know only these four.
inline constexpr std::uint8_t kCount = 'c';         // count or sum over the one-second interval
inline constexpr std::uint8_t kRunningTotal = 'd';  // counter that only grows from start
inline constexpr std::uint8_t kGauge = 'g';         // current value at the time stamp
inline constexpr std::uint8_t kTiming = 't';        // nanoseconds

struct Specimen {
  std::string Name;  // full dotted metric name, also the key in Sample::Points
  double Value = 0;
  std::uint8_t Type = 0;
};

struct Observation {
  std::uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  std::uint8_t Type = 0;
  ts::Ts Timestamp = 0;
  double Rate = 0;
};

// JSON keys "host", "name", "value", "ts"; Type and Rate are never written.
void to_json(nlohmann::json& j, const Observation& o);

// One second of telemetry of one host. A producer makes a new Sample each
// time; whoever holds it owns it (no lock).
struct Sample {
  std::uint64_t Host = 0;
  ts::Ts Timestamp = 0;
  std::unordered_map<std::string, Specimen> Points;

  // One observation per point, in the map's iteration order.
  std::vector<Observation> GetObservations() const;
};

// Makes text safe as one component of a dotted metric name, byte by byte:
// digits, a-z and '?' are kept, A-Z lowered, and every run of other bytes
// becomes one '_' (none at the start).
std::string ScrubMetricNameComponent(std::string_view text);
// The same into `out` (replacing its contents, keeping its storage), for
// callers that scrub per event.
void ScrubMetricNameComponentInto(std::string_view text, std::string& out);

// Replaces each run of ASCII digits by one '?'.
std::string DigestNumbers(std::string_view text);

}  // namespace qm::core::telemetry
