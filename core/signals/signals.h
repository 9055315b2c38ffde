// The console interrupt (SIGINT on this platform), taken by one task with
// sigwait. BlockStandardSignals must run on the first line of main, before
// any thread exists, so that no other thread takes the signal.
#pragma once

#include <functional>
#include <string>

namespace qm::core::signals {

// Blocks SIGINT in the calling thread (and every thread it starts later)
// and ignores SIGPIPE.
void BlockStandardSignals();

// Runs `handler` on the calling task for every signal received, one at a
// time; does not return. A second call is the fault "HandleStandardSignals
// called twice".
[[noreturn]] void HandleStandardSignals(const std::function<void(int sig)>& handler);

// "interrupt" for SIGINT; the system's text for others.
std::string SignalName(int sig);

}  // namespace qm::core::signals
