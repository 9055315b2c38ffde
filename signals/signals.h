// The agent's answer to an interrupt (SIGINT, SIGTERM, SIGHUP): once the
// cloud link exists, report the shutdown to the cloud (waiting at most
// checkin::kReportWait), then write one line and exit with code 0 at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "api-client/client.h"

namespace qm::signals {

// Starts the interrupt task, once (later calls do nothing); the signals must
// be blocked already (core::signals::BlockStandardSignals). From then on a
// signal ends the process with exit code 0: at once with its line until
// ReportShutdownTo has named the cloud link, after reporting the shutdown
// to it from then on. Throws runtime::TaskStartError when no task can start.
void StartInterruptTask(std::string_view program, std::string_view version);

// The cloud link the interrupt reports the shutdown to.
void ReportShutdownTo(std::shared_ptr<api_client::Client> client, std::uint64_t host);

// The handler for one signal once the cloud link exists (exits the process).
[[noreturn]] void OnSignal(api_client::Client& client, std::uint64_t host, std::string_view program,
                           std::string_view version, int sig);

// The handler for one signal before the cloud link exists: no shutdown
// event, only the line, and the exit.
[[noreturn]] void OnSignalWithoutLink(std::string_view program, std::string_view version, int sig);

}  // namespace qm::signals
