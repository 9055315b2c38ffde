// The single-instance lock: a file in the lock directory, held locked from
// start-up until the process ends.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace qm::sys::locking {

// Creates `dir` (0755, with its parents; a failure is a FATAL line and exit
// code 1), opens or creates the empty file `name` in it (0400) and locks it
// without waiting. The file stays open for the life of the process. A
// symbolic link or anything but a regular file in its place is refused, as
// is a lock held elsewhere ("Cannot lock file").
runtime::Status LockProcess(const std::string& dir, const std::string& name);

// Locks the open file `fd` without waiting; "Cannot lock file" when it is
// held elsewhere.
runtime::Status LockFile_NoBlock(int fd);

// The lock file's name: the program's name and the host id, "%s_%d".
std::string LockName(std::string_view program, uint64_t hostId);

// LockProcess, and on any failure "another instance appears to be running"
// on standard error and exit code 5.
void LockProcessOrExit(const std::string& dir, const std::string& name);

}  // namespace qm::sys::locking
