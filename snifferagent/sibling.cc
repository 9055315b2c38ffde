#include "snifferagent/sibling.h"

namespace qm::snifferagent::detail {

// Until the sibling link is wired, samples are taken and dropped, so the
// sample task never waits on them.
void connectToMetrics(std::shared_ptr<dbagent::QuerySampleChan> samples,
                      std::shared_ptr<HandOff> quit, std::string /*runDir*/,
                      std::uint64_t /*host*/, std::shared_ptr<ExitRequestSlot> /*exitRequest*/) {
  if (samples) {
    while (samples->Recv()) {
    }
  }
  quit->Send(0);
}

}  // namespace qm::snifferagent::detail
