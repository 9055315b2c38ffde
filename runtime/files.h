// Opening the files the agent writes in directories others may write to
// (the log, the query log, the lock): a link planted at the path is never
// followed, a planted FIFO is never waited on, and only a regular file is
// taken.
#pragma once

#include <sys/types.h>

#include <string>

#include "runtime/error.h"

namespace qm::runtime {

// Opens `path` with `flags` (open(2)'s; O_NOFOLLOW and O_CLOEXEC are
// added) and gives the descriptor. With O_CREAT a missing file is made with
// exactly `mode`, whatever the umask; an existing one keeps its mode. The
// errors, each naming the path: "open PATH: a symbolic link, not followed",
// "open PATH: not a regular file", or "open PATH: " and the system's reason.
Result<int> OpenRegularFile(const std::string& path, int flags, mode_t mode = 0);

}  // namespace qm::runtime
