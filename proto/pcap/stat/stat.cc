/*
 * Renders a Stat as five text lines, folding per-status decode failures into one total.
 */
#include "proto/pcap/stat/stat.h"

#include "runtime/format.h"

namespace qm::proto::pcap::stat {

std::string Stat::String() const {
  // Summed in 64 bits, so uint32 counts add without wrapping.
  uint64_t errs = 0;
  for (const auto& [name, n] : DecodeErr) errs += n;
  return runtime::Format("Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d",
                         Captured, errs, Received, Dropped, IfDropped);
}

}  // namespace qm::proto::pcap::stat
