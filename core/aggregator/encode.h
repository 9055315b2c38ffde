// The two forms in which telemetry travels to the aggregator, and the count
// point every sender adds to a sample.
//
// Observation batch (big-endian): a 16-byte header (total length u16, count
// u16, host u64, time stamp u32), then per observation the value's IEEE 754
// bits (8), the type letter (1), the name's length (1) and the name. Every
// observation of a batch shares the first one's host and time stamp.
//
// Observation line: ["host "]name value type, the value in the shortest
// plain decimal that reads back the same ('t' values divided by 1000 and
// followed by "us").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/telemetry/telemetry.h"

namespace qm::core::aggregator {

// Datagram capacity of a batch, and the text buffer of the line sender.
inline constexpr std::size_t kDatagramSize = 508;
inline constexpr std::size_t kTextBufferSize = 1016;
inline constexpr std::size_t kBatchHeaderSize = 16;
inline constexpr std::size_t kMaxNameSize = 255;  // the name-length field is one byte

// Appends one observation line (no newline) to `buf` and returns it. A type
// other than c, d, g, t is a fault ("unimplemented type" and the letter).
std::string& encodeObservation(std::uint64_t host, std::string_view name, double value,
                               std::uint8_t type, std::string& buf);

// Encodes as many observations from the front of `obs` as fit in `capacity`
// bytes into `buf` (replacing its contents) and returns how many; 0 (and an
// empty buffer) when not even the first fits. A name longer than 255 bytes
// never fits.
std::size_t encodeObservationsBinbuf(std::span<const telemetry::Observation> obs,
                                     std::vector<std::uint8_t>& buf,
                                     std::size_t capacity = kDatagramSize);

// "agents.<scrubbed agent name>.metrics_sent.count"; empty for an empty name.
std::string countPointName(std::string_view agentName);
// Adds the count point (type 'c', the number of points before it) to a
// sample that has points, replacing one of that name. Nothing when `name`
// is empty.
void addCountPoint(telemetry::Sample& s, const std::string& name);

}  // namespace qm::core::aggregator
