// The Linux form of the process token and file-lock procedures that the host
// checks use. An "elevated administrator" is effective uid 0 or a process
// whose capabilities for capture (CAP_NET_RAW and CAP_NET_ADMIN) are
// effective; the debug privilege is CAP_SYS_PTRACE.
#pragma once

#include <cstdint>

#include "runtime/error.h"

namespace qm::w32 {

// What the process may do, read from its credentials and capability sets.
struct ProcessRights {
  uint32_t euid = 0;
  bool captureEffective = false;  // CAP_NET_RAW and CAP_NET_ADMIN both effective
  bool capturePermitted = false;  // both permitted (raisable to effective)
};

// The rights of this process; an error when its capabilities cannot be read.
runtime::Result<ProcessRights> GetProcessRights();

// Enabling the debug privilege: CAP_SYS_PTRACE raised from permitted to
// effective. The steps that can fail are named after the token procedures.
enum class PrivilegeResult {
  kEnabled,
  kOpenProcessTokenFailed,       // the capability state could not be read
  kLookupPrivilegeValueFailed,   // the kernel does not know the capability
  kAdjustTokenPrivilegesFailed,  // not permitted, or the change was refused
};
PrivilegeResult EnableDebugPrivilege();

// Locks the open file `fd` exclusively without waiting. flock locks the whole
// file, which covers any range asked for (the lock file is always empty).
bool LockFile(int fd, uint64_t offset, uint64_t length);

}  // namespace qm::w32
