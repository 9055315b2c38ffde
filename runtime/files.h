// Opening the files the agent writes in directories others may write to
// (the log, the query log, the lock): a link planted at the path is never
// followed, a planted FIFO is never waited on, only a regular file is taken,
// and an existing one only when no other user could have planted it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "runtime/error.h"

namespace qm::runtime {

// How a file that OpenRegularFile makes gets its permission bits.
enum class NewFileMode {
  kExact,      // exactly the mode asked for, whatever the umask
  kLessUmask,  // the mode asked for, narrowed by the umask as for any file
};

// Opens `path` with `flags` (open(2)'s; O_NOFOLLOW and O_CLOEXEC are
// added) and gives the descriptor. With O_CREAT a missing file is made with
// `mode` as `newMode` says; an existing one keeps its mode, and must belong
// to this process's effective user or to root and not be writable by other
// users. The errors, each naming the path: "open PATH: a symbolic link, not
// followed", "open PATH: not a regular file", "open PATH: owned by another
// user (uid N), not this one (uid M) or root", "open PATH: writable by other
// users (mode 0666)", or "open PATH: " and the system's reason.
Result<int> OpenRegularFile(const std::string& path, int flags, mode_t mode = 0,
                            NewFileMode newMode = NewFileMode::kExact);

// The whole of a small file the agent reads (those of /proc and /sys); none
// when it cannot be opened.
std::optional<std::string> ReadFile(const std::string& path);

}  // namespace qm::runtime
