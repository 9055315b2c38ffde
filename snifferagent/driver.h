// The agent's driver: after the configuration step it takes the
// single-instance lock, starts every shared queue and long-running task,
// runs the captures and stops the process in the order of its data flow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "config/config.h"
#include "core/aggregator/sender.h"
#include "core/polytick/polytick.h"
#include "features/features.h"
#include "proto/redis/conn.h"
#include "proto/tcp/sniffer/stream/handler.h"
#include "runtime/duration.h"

namespace qm::snifferagent {

// The process's query-event queue (capacity 1024), made when the package
// starts: every connection handler writes to it, the fan-out reads it.
const std::shared_ptr<proto::redis::QueryEventChan>& QueryEvents();
inline constexpr std::size_t kQueryEventsCapacity = 1024;

// What the driver needs from the configuration step besides Current() and
// dbagent::Options().
struct Agent {
  std::string name;     // Config Name
  std::string version;  // Config Version
  std::shared_ptr<api_client::Client> client;
  // Every option's value text, source and sensitivity (the configuration
  // report); empty: no report.
  std::function<config::CurrentOptions()> currentConfig;
};

// Replaceable parts, for tests of the driver itself. Empty members are the
// real ones.
struct DriverHooks {
  // Runs once every task is started, before the captures.
  std::function<void(core::polytick::Ticker& oneSec)> started;
  // Stands in for the aggregator sender (which hands 1 to `done` at its end).
  std::function<void(std::shared_ptr<core::aggregator::SampleChan> stats,
                     std::shared_ptr<core::aggregator::DoneChan> done)>
      aggregator;
};

// Runs the agent until the ordered stop has ended; the process may also end
// inside it (interrupt, forced exits). The SYN-response switch is always off
// in this agent. `agent` carries what the configuration step made.
void RunSnifferAgent(const Agent& agent, std::string_view buildVersion, bool synResponse,
                     proto::tcp::sniffer::TcpConnectionHandlerFactory handlerFactory,
                     const DriverHooks& hooks = {});

// Starts `fn` on a task of its own under robustly::Run with the agent's
// robust options: a fault is logged with its stack and `fn` runs again.
void GoRobust(std::string name, std::function<void()> fn);

// Registers "Query Metrics" (Initializing) and "Query Samples" and starts
// their publishing task on `oneSec`; gives "Query Metrics", which the
// capture's "Pcap" state drives.
std::shared_ptr<features::Feature> initFeatures(core::polytick::Ticker& oneSec,
                                                const Agent& agent);

// How long the ordered stop waits for one hand-off before it gives up on it.
inline constexpr runtime::Duration kStopHandOffWait = std::chrono::seconds(5);
// How long the sample task, once its events ended, waits for the digest
// sender's last call before it hands off to the stop anyway. The stop waits
// for that hand-off this much longer: the two waits would otherwise end
// together on a host too busy to run the sample task for two seconds (or
// whenever the clock's timers fire late), and the stop would give up on a
// task that was about to hand off.
inline constexpr runtime::Duration kDigestSenderWait = std::chrono::seconds(3);

}  // namespace qm::snifferagent
