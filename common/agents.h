// The reconnecting link to another agent on this host over a local pipe.
// ConnectAgents dials the pipe, retries while the other agent is absent,
// runs a fixed set of work functions on every connection it gets and
// reports its state to the check-in registry:
//
//   auto link = ConnectAgents(path, "connectToMetrics", true, nullptr,
//                             {collectServerVars, forwardSamples});
//   ...
//   link.exitRequest->Close();     // ask it to stop
//   link.exitCompleted->Recv();    // it has stopped
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "npipe/npipe.h"
#include "runtime/chan.h"
#include "runtime/done.h"
#include "runtime/error.h"

namespace qm::common {

using Conn = std::shared_ptr<npipe::PipeConn>;

// What a work function asks of the link when it returns.
using CommFuncExitcode = uint8_t;
// Drop this connection and dial again; every work function still listed
// runs again on the next one.
inline constexpr CommFuncExitcode CommFuncRestart = 0;
// This function is finished and leaves the list; the others keep the
// connection. The link ends when the list is empty.
inline constexpr CommFuncExitcode CommFuncDone = 1;
// 2 and above: drop the connection and end the link.
inline constexpr CommFuncExitcode CommFuncStop = 2;

// A work function: the connection and its restart signal, which closes
// when another work function or the link drops the connection. A function
// blocked in a read ends because the connection is closed then too.
using CommFunc = std::function<CommFuncExitcode(const Conn& conn, const runtime::Done& restart)>;

// A signal any number of parties may close; the first one closes `Ch`.
struct multicloseChanType {
  explicit multicloseChanType(std::string name) : Name(std::move(name)) {}
  void close();
  bool closed() const { return exiting.load(std::memory_order_acquire) != 0; }

  runtime::Done Ch;
  std::atomic<uint32_t> exiting{0};
  std::string Name;
};

// One record the sibling metrics agent sends; Type 0 carries no value.
using MetricAgentDataType = uint8_t;
struct MetricAgentData {
  MetricAgentDataType Type = 0;
  std::string Name;
  std::string Value;

  friend bool operator==(const MetricAgentData&, const MetricAgentData&) = default;
};

// Starts the link's body; the default runs it on a task of its own under
// the fault-tolerant runner.
using Starter = std::function<void(std::function<void()> body)>;

struct AgentLink {
  // Closing it (or a value sent on it) asks the link to stop.
  std::shared_ptr<runtime::Chan<bool>> exitRequest;
  // Closed once the link has stopped and every work function has returned.
  std::shared_ptr<runtime::Chan<bool>> exitCompleted;
};

// `active` selects the dialing side, the only one this agent uses. With no
// work functions exitCompleted is closed at once and nothing starts. A
// check-in name of "" reports nothing.
AgentLink ConnectAgents(std::string_view socketPath, std::string_view checkinName, bool active,
                        Starter starter, std::vector<CommFunc> funcs);

// The pipe name of a socket path: "\\.\pipe\" and the path trimmed and
// scrubbed as a metric name component; "invalid socket name" when that is
// empty or holds "?".
runtime::Result<std::string> resolve(std::string_view socketPath);

// The pipe, waited for 100 ms at most.
runtime::Result<Conn> dial(std::string_view pipeName);

// Closes the held connection, if any, and empties the holder.
void closeConnOnce(Conn& holder);

}  // namespace qm::common
