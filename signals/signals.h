// The agent's answer to an interrupt: report the shutdown to the cloud
// (waiting at most 5.5 s), write one line and exit with code 0 at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "api-client/client.h"

namespace qm::signals {

// Runs the interrupt loop of core/signals with the agent's handler; does
// not return.
[[noreturn]] void HandleStandardSignals(api_client::Client& client, std::uint64_t host,
                                        std::string_view program, std::string_view version);

// The handler for one signal (exits the process).
[[noreturn]] void OnSignal(api_client::Client& client, std::uint64_t host, std::string_view program,
                           std::string_view version, int sig);

}  // namespace qm::signals
