// The aggregator task: picks the first address of "aggr-uri" that takes an
// empty test write, then runs the sender that "aggr-bin-proto" selects.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/aggregator/sender.h"

namespace qm::common::aggregator {

// Runs on the calling task until the chosen sender returns. An address
// refused as unsupported is given up at once; other failures are retried
// every 300 ms until 4 s have passed since the start (shared by all
// addresses). No usable address: FATAL "No valid aggregator URIs".
void SendToAggregator(const std::vector<std::string>& uris, bool binProto,
                      std::string_view agentName,
                      std::shared_ptr<core::aggregator::SampleChan> stats,
                      std::shared_ptr<core::aggregator::DoneChan> quitSendAgg);

}  // namespace qm::common::aggregator
