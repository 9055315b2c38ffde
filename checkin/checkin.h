// The agent's own status and the registry of its tasks' statuses, reported
// to the cloud once a minute as a check-in; and the start-up and shutdown
// events. Every long-running task reports here, by name through Update or
// through a State made by Start:
//
//   auto st = checkin::Start("GetApiTraffic");
//   checkin::ExitOnReturn exit(*st);   // "Exited" (after "Error" on a fault)
//   for (...) { ...; st->Ok(); }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "api-client/records.h"
#include "runtime/chan.h"
#include "runtime/duration.h"

namespace qm::checkin {

// Task statuses.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kExited = "Exited";
// What "Exited" is stored as after a clean or a warned run.
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// One task's handle. Every change after the first "Exited" is the fault
// "checkin <status> for exited <name>".
class State {
 public:
  virtual ~State() = default;
  // Ok when `ok`, else Error with an empty event.
  virtual void CondOk(bool ok) = 0;
  virtual void Error(std::string_view event) = 0;
  // On every way out of the task: during a fault (an exception unwinding
  // through the caller) "Error" and then "Exited"; otherwise "Exited".
  virtual void Exit() = 0;
  // The task's status in the registry; "" when none.
  virtual std::string Get() const = 0;
  virtual const std::string& Name() const = 0;
  virtual void Ok() = 0;
  // The one subscriber of every stored status (replaces the previous one).
  // It runs under the State's lock.
  virtual void Subscribe(std::function<void(const std::string& status)> cb) = 0;
  virtual void Unfinished(std::string_view event) = 0;
  virtual void Warn(std::string_view event) = 0;
};

// Calls Exit on the State when the scope ends, a fault's unwinding included
// (then "Error" comes first and the fault goes on).
class ExitOnReturn {
 public:
  explicit ExitOnReturn(State& s) : s_(s) {}
  ~ExitOnReturn();
  ExitOnReturn(const ExitOnReturn&) = delete;
  ExitOnReturn& operator=(const ExitOnReturn&) = delete;

 private:
  State& s_;
};

// Records the agent's status: pid, version, start time, and as Sha the text
// after the last blank of `build` when that blank is not its first byte;
// and the client and agent name of the check-ins.
void Setup(std::string_view agentName, std::string_view version, std::string_view build,
           std::shared_ptr<api_client::Client> client);

// Sets a task's status and event by name; gives the status stored ("Exited"
// becomes "ExitedOK" or "ExitedWarn" after a clean or a warned run).
std::string Update(std::string_view name, std::string_view status, std::string_view event = "");

// A new State for `name`, with the status "Started".
std::shared_ptr<State> Start(std::string_view name);

// One check-in now.
void Send(std::uint64_t host);

// Checks in at the first tick, then once a minute at a second chosen by the
// minute and the host; returns when `ticks` is closed.
void SendLoop(std::uint64_t host, const std::shared_ptr<runtime::Chan<runtime::WallTime>>& ticks);

// The second after a check-in finished at `now` at which the next is due.
core::ts::Ts NextDue(core::ts::Ts now, std::uint64_t host);

// How long the agent waits for one of the reports it makes at a turn of its
// life (the first check-in, the start-up and the shutdown event) before it
// goes on without the answer; the call itself runs on to its own time-out.
inline constexpr runtime::Duration kReportWait = std::chrono::milliseconds(5500);

void SendStartupEvent(api_client::Client& client, std::uint64_t host, std::string_view agentName,
                      std::string_view version);
void SendShutdownEvent(api_client::Client& client, std::uint64_t host, std::string_view message);

// A copy of the agent status and of every task's entry (any order).
api_client::AgentStatus Snapshot();

// Empties the registry and the agent status (tests).
void ResetForTest();

}  // namespace qm::checkin
