/*
 * Stands in for the token and file-lock procedures: it reads and changes this process's capability
 * sets through libcap and takes flock locks. Caps holds a copy of the capability state from
 * cap_get_proc and frees it on every return. GetProcessRights only reads flags from that copy.
 * EnableDebugPrivilege edits it and applies it with cap_set_proc.
 */
#include "w32/rights.h"

#include <sys/capability.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::w32 {
namespace {

// The capability state of this process, freed on every way out.
class Caps {
 public:
  Caps() : caps_(cap_get_proc()) {}
  ~Caps() {
    if (caps_ != nullptr) cap_free(caps_);
  }
  Caps(const Caps&) = delete;
  Caps& operator=(const Caps&) = delete;

  cap_t get() const { return caps_; }
  bool Has(cap_value_t cap, cap_flag_t flag) const {
    cap_flag_value_t v = CAP_CLEAR;
    // A failed lookup counts as not set, so an unknown capability never reads as held.
    return cap_get_flag(caps_, cap, flag, &v) == 0 && v == CAP_SET;
  }

 private:
  cap_t caps_;
};

}  // namespace

runtime::Result<ProcessRights> GetProcessRights() {
  Caps caps;
  if (caps.get() == nullptr) return runtime::Fail(std::strerror(errno));
  ProcessRights r;
  r.euid = geteuid();
  r.captureEffective =
      caps.Has(CAP_NET_RAW, CAP_EFFECTIVE) && caps.Has(CAP_NET_ADMIN, CAP_EFFECTIVE);
  r.capturePermitted =
      caps.Has(CAP_NET_RAW, CAP_PERMITTED) && caps.Has(CAP_NET_ADMIN, CAP_PERMITTED);
  return r;
}

PrivilegeResult EnableDebugPrivilege() {
  Caps caps;
  if (caps.get() == nullptr) return PrivilegeResult::kOpenProcessTokenFailed;
  if (!CAP_IS_SUPPORTED(CAP_SYS_PTRACE)) return PrivilegeResult::kLookupPrivilegeValueFailed;
  const cap_value_t want[] = {CAP_SYS_PTRACE};
  // Short-circuiting stops before any change when the capability is not permitted; editing the
  // copy does nothing until cap_set_proc applies it.
  if (!caps.Has(CAP_SYS_PTRACE, CAP_PERMITTED) ||
      cap_set_flag(caps.get(), CAP_EFFECTIVE, 1, want, CAP_SET) != 0 ||
      cap_set_proc(caps.get()) != 0) {
    return PrivilegeResult::kAdjustTokenPrivilegesFailed;
  }
  return PrivilegeResult::kEnabled;
}

bool LockFile(int fd, uint64_t, uint64_t) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // Only EINTR is retried; a lock held elsewhere fails at once instead of waiting.
    if (errno != EINTR) return false;
  }
}

}  // namespace qm::w32
