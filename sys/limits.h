// Limits of the process that the agent cannot run under, checked at start.
#pragma once

#include <cstdint>

#include "runtime/error.h"

namespace qm::sys {

// The least stack the agent runs on: the main task's and, since threads
// take their size from the same limit, every task's. Measured at about
// 38 KiB (a live capture with TLS to the cloud, DEBUG lines, the query
// log); this leaves room for the deeper paths (a fault's stack, nested
// JSON) that a run may not show.
inline constexpr uint64_t kMinStack = 128 << 10;

// The error "stack limit of N KiB is below the 128 KiB the agent needs"
// when RLIMIT_STACK (the soft limit) is lower than kMinStack.
runtime::Status CheckStackLimit();

}  // namespace qm::sys
