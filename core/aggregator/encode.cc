/*
 * Turns telemetry observations into the two wire forms the aggregator reads: text lines and
 * big-endian binary batches. encodeObservation appends one line to a caller-owned string, so a
 * sender can append many and cut where a datagram fills. encodeObservationsBinbuf packs as many
 * observations as fit from the front of a span and returns the count, so the caller advances the
 * span and calls again. countPointName and addCountPoint build and insert the point that counts a
 * sample's other points.
 */
#include "core/aggregator/encode.h"

#include <bit>
#include <charconv>

#include "runtime/fault.h"

namespace qm::core::aggregator {

namespace tm = core::telemetry;

namespace {

// Fixed notation with no precision gives the shortest decimal that reads back the same value,
// never an exponent: 1e300 comes out as a 1 and 300 zeros, which the 400-byte buffer still holds.
void appendPlain(std::string& buf, double v) {
  char tmp[400];  // the longest fixed form of a double is 309 digits and more
  auto [end, ec] = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed);
  if (ec != std::errc()) runtime::Panic("float text does not fit");
  buf.append(tmp, end);
}

template <typename T>
void putBig(std::vector<std::uint8_t>& b, T v) {
  // Emits the most significant byte first: a uint16 0x01FC gives shift 8 then 0, pushing 0x01 then
  // 0xFC.
  for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) {
    b.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

}  // namespace

std::string& encodeObservation(std::uint64_t host, std::string_view name, double value,
                               std::uint8_t type, std::string& buf) {
  // Host 0 means the line carries no host field.
  if (host != 0) {
    char tmp[24];
    auto [end, ec] = std::to_chars(tmp, tmp + sizeof tmp, host);
    buf.append(tmp, end);
    buf.push_back(' ');
  }
  buf.append(name);
  buf.push_back(' ');
  switch (type) {
    case tm::kCount:
    case tm::kRunningTotal:
    case tm::kGauge:
      appendPlain(buf, value);
      break;
    // Timing values are divided by 1000 and marked "us": 2500 becomes "2.5us".
    case tm::kTiming:
      appendPlain(buf, value / 1000);
      buf.append("us");
      break;
    default:
      runtime::Panic(std::string("unimplemented type ") + static_cast<char>(type));
  }
  buf.push_back(' ');
  buf.push_back(static_cast<char>(type));
  return buf;
}

std::size_t encodeObservationsBinbuf(std::span<const tm::Observation> obs,
                                     std::vector<std::uint8_t>& buf, std::size_t capacity) {
  buf.clear();
  std::size_t total = kBatchHeaderSize;
  std::size_t n = 0;
  // The count field is 16 bits as well; a 508-byte batch holds at most 49.
  while (n < obs.size() && n < 0xffff && obs[n].Name.size() <= kMaxNameSize &&
         total + 10 + obs[n].Name.size() <= capacity && total + 10 + obs[n].Name.size() <= 0xffff) {
    total += 10 + obs[n].Name.size();
    ++n;
  }
  if (n == 0) return 0;
  putBig(buf, static_cast<std::uint16_t>(total));
  putBig(buf, static_cast<std::uint16_t>(n));
  // Only the first observation's host and time stamp are written. The rest of the batch is assumed
  // to share them.
  putBig(buf, obs[0].Host);
  putBig(buf, obs[0].Timestamp);
  for (std::size_t i = 0; i < n; ++i) {
    putBig(buf, std::bit_cast<std::uint64_t>(obs[i].Value));
    buf.push_back(obs[i].Type);
    buf.push_back(static_cast<std::uint8_t>(obs[i].Name.size()));
    buf.insert(buf.end(), obs[i].Name.begin(), obs[i].Name.end());
  }
  return n;
}

std::string countPointName(std::string_view agentName) {
  if (agentName.empty()) return {};
  return "agents." + tm::ScrubMetricNameComponent(agentName) + ".metrics_sent.count";
}

void addCountPoint(tm::Sample& s, const std::string& name) {
  // The count is taken before insertion. A sample of 3 points gains a fourth point with value 3.
  if (name.empty() || s.Points.empty()) return;
  double n = static_cast<double>(s.Points.size());
  s.Points.insert_or_assign(name, tm::Specimen{name, n, tm::kCount});
}

}  // namespace qm::core::aggregator
