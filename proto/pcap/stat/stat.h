// Capture statistics of one capture handle at one moment.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace qm::proto::pcap::stat {

struct Stat {
  // Failed frames by decode-status name; only non-zero counts are present.
  std::unordered_map<std::string, uint32_t> DecodeErr;
  uint32_t Captured = 0;     // frames handed to the decoder
  uint32_t Received = 0;     // the library's received count
  uint32_t Dropped = 0;      // dropped by the library for lack of buffer
  uint32_t IfDropped = 0;    // dropped by the network interface
  uint32_t ConnTracked = 0;  // filled by the sniffer

  // Five lines: Captured, the sum of DecodeErr, Received, Dropped, IfDropped.
  std::string String() const;
};

}  // namespace qm::proto::pcap::stat
