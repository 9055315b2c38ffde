// The agent's configuration step: registers every option of the agent on the
// process's Config, runs the one parse of all sources (through dbagent), then
// checks the result in a fixed order and derives the process settings in
// Current(). A failed check ends the process with its message and exit code.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "snifferagent/settings.h"
#include "sys/cpuset/cpuset.h"

namespace qm::snifferagent {

// Registers, parses, checks and derives. Runs once on the main task before
// any other task of the program exists; ends the process on failure.
void ConfigInit(config::Config& cfg, std::string_view buildVersion);

// "binding-add-interfaces": each comma-separated "interfaceRegex:port" item
// becomes one "address:port" bind per global unicast address of the
// matching interfaces ("[v6]:port" for IPv6, only when `ipv6`), each once.
// Invalid items (no pattern, no port, port 0 or 65535 or not a 16-bit
// number) are skipped with a warning.
std::vector<std::string> parseIfaceBinding(std::string_view text, bool ipv6);

// The capture options, each checked against the range its setting takes
// (a FATAL line naming the option ends the process otherwise) and then
// narrowed.
CaptureSizes RequireCaptureSizes(const AgentOptions& o);

// The factor telemetry counts are scaled by: 2 to the power of the
// subsampling the capture filter applies, or 1 when scaling is off.
int64_t SubsampleScale(uint64_t captureSubsampling, bool scaling);

// The parse of "debug-queries": pieces split at single blanks, each a
// decimal id or a 16-digit hexadecimal one (0 is no id). Other pieces are
// warned about.
std::set<uint64_t> ParseDebugQueries(std::string_view text);

// Where "num-procs" placed the agent's tasks (step 25); the driver looks at
// it again while the agent runs.
sys::cpuset::Placement& ProcessorPlacement();

}  // namespace qm::snifferagent
