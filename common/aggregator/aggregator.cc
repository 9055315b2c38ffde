#include "common/aggregator/aggregator.h"

#include <chrono>

#include "checkin/checkin.h"
#include "core/aggregator/client.h"
#include "log/log.h"
#include "runtime/clock.h"

namespace qm::common::aggregator {

namespace agg = core::aggregator;
using namespace std::chrono_literals;

void SendToAggregator(const std::vector<std::string>& uris, bool binProto,
                      std::string_view agentName, std::shared_ptr<agg::SampleChan> stats,
                      std::shared_ptr<agg::DoneChan> quitSendAgg) {
  auto state = checkin::Start("aggregator.SendToAggregator");
  checkin::ExitOnReturn exit(*state);
  runtime::Clock& clock = runtime::GetClock();
  const auto start = clock.Steady();
  const log::Logger logger;
  for (const std::string& uri : uris) {
    for (;;) {
      auto c = agg::NewClient("auto", uri);
      runtime::Status ok;
      if (c) {
        auto w = (*c)->Write(std::string_view());
        (void)(*c)->Close();
        // A full queue means a reader is there, only behind.
        if (!w && w.error() != agg::ErrDatagramDropped()) ok = runtime::Fail(w.error());
      } else {
        ok = runtime::Fail(c.error());
      }
      if (ok) {
        log::Printf("Using aggregator URI %s", uri);
        if (binProto) {
          agg::SendBatchesToAggregator(stats, quitSendAgg, uri, agentName, logger);
        } else {
          agg::SendToAggregator(stats, quitSendAgg, uri, agentName, logger);
        }
        return;
      }
      if (ok.error() == agg::ErrSocketTypeNotSupported() || clock.Steady() - start >= 4s) {
        log::Printf("Ignoring aggregator URI %s: %v", uri, ok.error());
        break;
      }
      clock.Sleep(300ms);
    }
  }
  log::Fatal("No valid aggregator URIs");
}

}  // namespace qm::common::aggregator
