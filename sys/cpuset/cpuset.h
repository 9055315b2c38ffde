// Which processors the agent's tasks run on. "num-procs" caps how many run
// at once; which ones is chosen here: the least used at start, never the
// monitored server's while others are allowed, and chosen again when other
// work makes them busy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace qm::sys::cpuset {

using Cpus = std::vector<int>;        // processor numbers, ascending
using Loads = std::map<int, double>;  // busy share of each processor, 0 to 1

// The `n` processors of `allowed` for the agent: the server's only when
// fewer than `n` others are allowed; among the rest the least loaded, and
// between equal loads the higher number (interrupts, housekeeping and
// default pins gather at the low ones). A processor without a load counts
// as idle. All of `allowed` when `n` is not below its size.
Cpus Choose(const Cpus& allowed, const Cpus& server, const Loads& load, int n);

// A move from `current`, given the loads of other work (the agent's own
// taken out): to a set with fewer of the server's processors at once;
// otherwise only when one of ours carries at least kBusy of other work and
// the new set carries at least kGain less in all. None to stay.
inline constexpr double kBusy = 0.5;
inline constexpr double kGain = 0.3;
std::optional<Cpus> Rechoose(const Cpus& current, const Cpus& allowed, const Cpus& server,
                             const Loads& foreign, int n);

// Clock ticks of one processor: busy (everything but idle and I/O wait)
// and in all.
struct Times {
  uint64_t busy = 0;
  uint64_t total = 0;
};
using TimesByCpu = std::map<int, Times>;
// The "cpuN" lines of /proc/stat.
TimesByCpu ParseStat(std::string_view text);
TimesByCpu ReadStat(const std::string& path = "/proc/stat");
// Each processor's busy share between two readings, less the ticks `less`
// gives it (the agent's own).
Loads BusyShares(const TimesByCpu& before, const TimesByCpu& after,
                 const std::map<int, uint64_t>& less = {});

// The inodes of the listening sockets on any of `ports` in the text of
// /proc/net/tcp or /proc/net/tcp6.
std::vector<uint64_t> ListeningInodes(std::string_view text, const std::vector<uint16_t>& ports);
// The processes holding a socket listening on one of `ports`.
std::vector<pid_t> ListeningProcesses(const std::vector<uint16_t>& ports);
// The processors the threads of `pids` may run on, together.
Cpus ProcessorsOf(const std::vector<pid_t>& pids);

// The processors this thread may run on.
Cpus Allowed();
// Restricts every thread of the process (those it starts later inherit it).
runtime::Status Pin(const Cpus& cpus);

// "0-2,5": a processor list as taskset and the kernel write it.
std::string Text(const Cpus& cpus);

// The agent's placement: chosen at start, looked at again by Check.
class Placement {
 public:
  // Chooses `n` processors for the process and pins it there; false when
  // nothing was restricted (`n` below 1, or not below the allowed count,
  // or the set could not be changed).
  bool Start(int n, std::vector<uint16_t> ports);
  // Reads the loads since the last look and moves when Rechoose asks to.
  void Check();
  const Cpus& Chosen() const { return chosen_; }

 private:
  // This process's clock ticks by processor since the last look (each
  // thread's ticks go to the processor it ran on last).
  std::map<int, uint64_t> ownTicks();
  void findServer();

  int n_ = 0;
  std::vector<uint16_t> ports_;
  Cpus allowed_;
  Cpus chosen_;
  std::vector<pid_t> serverPids_;
  int looks_ = 0;
  TimesByCpu lastStat_;
  std::map<pid_t, uint64_t> lastThreadTicks_;
};

}  // namespace qm::sys::cpuset
