#include "sys/locking/locking.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "runtime/exit.h"
#include "runtime/files.h"
#include "runtime/format.h"
#include "w32/rights.h"

namespace qm::sys::locking {
namespace {

// Lock files stay open (and so locked) until the process ends.
void keep(int fd) {
  static std::mutex mu;
  static auto* held = new std::vector<int>;
  std::lock_guard lk(mu);
  held->push_back(fd);
}

// mkdir -p with 0755 for every directory it makes.
runtime::Status makeDirs(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return runtime::Fail(runtime::Format("mkdir %s: not a directory", dir));
  }
  if (auto slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto s = makeDirs(dir.substr(0, slash)); !s) return s;
  }
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return runtime::Fail(runtime::Format("mkdir %s: %s", dir, std::strerror(errno)));
  }
  return {};
}

QM_SENTINEL_ERROR(errCannotLock, "Cannot lock file");

}  // namespace

runtime::Status LockFile_NoBlock(int fd) {
  if (!w32::LockFile(fd, 0, uint64_t{1} << 32)) return runtime::Fail(errCannotLock());
  return {};
}

runtime::Status LockProcess(const std::string& dir, const std::string& name) {
  if (auto s = makeDirs(dir); !s) {
    log::Fatalf("error creating locking directory (%s): %s", dir, s.error());
  }
  const std::string path = dir + "/" + name;
  // Lock directories are often writable by others: never follow a planted
  // link, never wait on a planted pipe, never truncate.
  auto fd = runtime::OpenRegularFile(path, O_RDONLY | O_CREAT, 0400);
  if (!fd) return runtime::Fail(fd.error());
  keep(*fd);
  return LockFile_NoBlock(*fd);
}

std::string LockName(std::string_view program, uint64_t hostId) {
  return runtime::Format("%s_%d", program, hostId);
}

void LockProcessOrExit(const std::string& dir, const std::string& name) {
  auto st = LockProcess(dir, name);
  if (st) return;
  // A lock file that could not be opened (planted by another user, say) is
  // no other instance: its reason comes first.
  if (!st.error().Is(errCannotLock())) {
    runtime::WriteStderr("lock: " + st.error().Text() + "\n");
  }
  runtime::WriteStderr("another instance appears to be running\n");
  runtime::Exit(5);
}

}  // namespace qm::sys::locking
