// Run-time profiles of the agent, taken one per interval and uploaded
// through the cloud API client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "api-client/client.h"
#include "runtime/done.h"
#include "runtime/duration.h"
#include "runtime/error.h"

namespace qm::prof {

// The shortest interval the option takes.
inline constexpr runtime::Duration kMinInterval = std::chrono::seconds(1);

// The option "profiling": "<type>/<interval>", as in cpu/30s. Types: cpu,
// heap (needs tcmalloc in the process), block and mutex (the runtime's
// wait profiles, in pprof's format; see pprof.h), threadcreate and tasks
// (the task registry's stacks).
// Returns only with the error of a bad option or a CPU profile that cannot
// be started.
runtime::Error Profile(api_client::Client& client, std::uint64_t host, std::string_view agent,
                       std::string_view option);

// The same loop, ended by `stop` (tests); then it returns the error "stopped".
runtime::Error ProfileUntil(api_client::Client& client, std::uint64_t host, std::string_view agent,
                            std::string_view option, const runtime::Done& stop);

}  // namespace qm::prof
