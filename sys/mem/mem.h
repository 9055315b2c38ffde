// The memory this process may still take: the least of what the host has
// available, what each memory cgroup over the process leaves, and what an
// address-space limit leaves. The bounds on held data follow it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::sys::mem {

struct Headroom {
  uint64_t bytes = 0;  // 0: nothing could be read
  // What sets it: "MemAvailable", "cgroup <dir>" or "RLIMIT_AS".
  std::string source;
};

// Where the facts are read; tests point them at files of their own.
struct Sources {
  std::string meminfo = "/proc/meminfo";
  std::string cgroup = "/proc/self/cgroup";
  std::string mountinfo = "/proc/self/mountinfo";
  std::string status = "/proc/self/status";
  bool addressSpaceLimit = true;  // read RLIMIT_AS
};

// One memory hierarchy the process is in: its own group's directory, and
// the mount point of the hierarchy (the groups above it are not seen).
struct Hierarchy {
  bool v2 = false;
  std::string leaf;
  std::string top;
};
// From /proc/self/cgroup and /proc/self/mountinfo: each v1 memory hierarchy
// and the v2 one, as mounted.
std::vector<Hierarchy> MemoryHierarchies(const Sources& from = {});

// The least of:
// - MemAvailable of the host;
// - for each memory cgroup over the process, from its own up to the root of
//   its hierarchy (v2 "memory.max", v1 "memory.limit_in_bytes"): the limit
//   less what the group uses, its inactive page cache (which the kernel
//   reclaims before it kills) not counted;
// - RLIMIT_AS less the address space the process holds (VmSize).
Headroom Available(const Sources& from = {});

}  // namespace qm::sys::mem
