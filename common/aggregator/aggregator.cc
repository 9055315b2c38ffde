#include "common/aggregator/aggregator.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "checkin/checkin.h"
#include "core/aggregator/client.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "xnet/addr/hostport.h"

namespace qm::common::aggregator {

namespace agg = core::aggregator;
using namespace std::chrono_literals;

namespace {

std::optional<runtime::Error> badPort(std::string_view uri) {
  if (uri.starts_with("/")) return std::nullopt;  // a unix socket
  // A text without a port fails to make a client, as the choice expects.
  auto hp = xnet::addr::SplitHostPort(uri);
  if (!hp) return std::nullopt;
  if (auto st = xnet::addr::CheckPort(hp->second); !st) return st.error();
  return std::nullopt;
}

}  // namespace

void SendToAggregator(const std::vector<std::string>& uris, bool binProto,
                      std::string_view agentName, std::shared_ptr<agg::SampleChan> stats,
                      std::shared_ptr<agg::DoneChan> quitSendAgg) {
  auto state = checkin::Start("aggregator.SendToAggregator");
  checkin::ExitOnReturn exit(*state);
  runtime::Clock& clock = runtime::GetClock();
  const auto start = clock.Steady();
  const log::Logger logger;
  for (const std::string& uri : uris) {
    // A port the resolver would wrap, or a service name, is no address to
    // wait for: given up at once, and the next one tried.
    if (auto bad = badPort(uri)) {
      log::Printf("Ignoring aggregator URI %s: %v", uri, *bad);
      continue;
    }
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
