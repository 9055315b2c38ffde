// The process exits of the agent's frame: Fatalln ends the process with a
// given code after one FATAL line, and CatchPanic turns a fault that reaches
// the top of the main task into a FATAL line and exit code 125. Both exit at
// the latest five seconds after they start, even when writing the line
// blocks (a log on a full pipe, say).
#pragma once

#include <cstdint>
#include <functional>
#include <source_location>
#include <span>
#include <string_view>

#include "log/log.h"
#include "runtime/format.h"

namespace qm::common {

// How long the line of an exit may take before the process goes anyway.
inline constexpr auto kExitGuard = std::chrono::seconds(5);

// One FATAL line "[FATAL] pid[%d] text" (the pid at every level), unless the
// level is DISABLED. `loc` is what a SOURCE-level line shows.
void logFatal(const std::source_location& loc, std::string_view text);

namespace detail {
[[noreturn]] void fatalln(int64_t code, const std::source_location& loc,
                          std::span<const runtime::FormatArg> args);
}  // namespace detail

// Writes the operands in line form with logFatal and exits with `code`.
template <typename... Rest>
[[noreturn]] void Fatalln(int64_t code, log::OperandAt first = {}, const Rest&... rest) {
  if (!first.present) detail::fatalln(code, first.loc, {});
  const runtime::FormatArg list[] = {first.arg, runtime::MakeFormatArg(rest)...};
  detail::fatalln(code, first.loc, list);
}

// From now on an allocation that fails ends the process with the FATAL line
// "out of memory: an allocation failed" and exit code 1, whichever task it
// meets, instead of a std::bad_alloc that a task may take for an ordinary
// end (a capture that ended by it would end the process as if done). A
// reserve set aside here gives the line room.
void ExitOnAllocationFailure(std::source_location loc = std::source_location::current());

// Runs the main task's top function. When it ends by an exception, writes
// "PANIC:", the fault's description and its stack as one FATAL line and
// exits with code 125; when it returns, does nothing. A task that could not
// be started (runtime::TaskStartError) is no fault of the code: its text
// alone is the FATAL line, and the exit code is 1.
void CatchPanic(const std::function<void()>& main,
                std::source_location loc = std::source_location::current());

}  // namespace qm::common
