// The sibling link as the driver starts it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dbagent/samplestats.h"
#include "snifferagent/run.h"

namespace qm::snifferagent::detail {

// Forwards `samples` (null: none) to the sibling agent until the stop ends
// the link, then hands 0 to `quit`. The link leaves its exit request in
// `exitRequest`.
void connectToMetrics(std::shared_ptr<dbagent::QuerySampleChan> samples,
                      std::shared_ptr<HandOff> quit, std::string runDir, std::uint64_t host,
                      std::shared_ptr<ExitRequestSlot> exitRequest);

}  // namespace qm::snifferagent::detail
