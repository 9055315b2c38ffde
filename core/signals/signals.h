// The console interrupt (SIGINT on this platform), and SIGTERM and SIGHUP
// beside it, taken by one task with sigwait. BlockStandardSignals must run
// on the first line of main, before any thread exists, so that no other
// thread takes them (a program may block them earlier still with
// BlockStandardSignalsFirst).
#pragma once

#include <functional>
#include <string>

namespace qm::core::signals {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and every thread it starts later)
// and ignores SIGPIPE and SIGXFSZ.
void BlockStandardSignals();

// Blocks SIGINT, SIGTERM and SIGHUP only, calling nothing but the C library:
// safe as the process's first code, before any library's initializer runs
// (a program's .preinit_array).
void BlockStandardSignalsFirst();

// Runs `handler` on the calling task for every signal received, one at a
// time; does not return. A second call is the fault "HandleStandardSignals
// called twice".
[[noreturn]] void HandleStandardSignals(const std::function<void(int sig)>& handler);

// "interrupt" for SIGINT, "terminated" for SIGTERM, "hangup" for SIGHUP;
// the system's text for others.
std::string SignalName(int sig);

}  // namespace qm::core::signals
