/*
 * Restricts the agent's threads to a few of its allowed processors. It prefers processors the
 * local server's threads are not allowed on, then the ones other work loads least. Start finds the
 * server by its listening ports, samples /proc/stat over a short window, chooses and pins. Each
 * later Check samples /proc/stat again since the previous sample and removes the agent's own
 * thread ticks, so only foreign load counts. It moves the threads when Rechoose finds a better
 * set. lastStat_, lastThreadTicks_, serverPids_ and chosen_ carry over between calls, and Check
 * does nothing unless Start pinned.
 */
#include "sys/cpuset/cpuset.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <tuple>

#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/format.h"
#include "runtime/strings.h"

namespace qm::sys::cpuset {

namespace {

namespace fs = std::filesystem;

// The window of the first look at the loads, before any task runs.
constexpr auto kStartWindow = std::chrono::milliseconds(100);
// While no server was found, every this many looks it is looked for again
// (one that was not running when the agent started).
constexpr int kFindServerEvery = 30;

// Needs `s` sorted ascending; fromSet and Choose both return sorted lists.
bool contains(const Cpus& s, int c) { return std::binary_search(s.begin(), s.end(), c); }

double loadOf(const Loads& l, int c) {
  auto it = l.find(c);
  return it == l.end() ? 0 : it->second;
}

template <typename T>
bool number(std::string_view s, T& v, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// Every numeric entry of a /proc directory (processes, threads).
std::vector<pid_t> ids(const std::string& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  // A missing or unreadable directory ends the walk quietly and yields what was read so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    pid_t id = 0;
    if (number(it->path().filename().string(), id)) out.push_back(id);
  }
  return out;
}

Cpus fromSet(const cpu_set_t& set) {
  Cpus out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

}  // namespace

Cpus Choose(const Cpus& allowed, const Cpus& server, const Loads& load, int n) {
  // When n is below 1 or covers every allowed processor, nothing is left out.
  if (n < 1 || static_cast<size_t>(n) >= allowed.size()) return allowed;
  Cpus order = allowed;
  // The sort key puts processors off the server first, then lower load, then the higher number.
  // Example: allowed {0,1,2,3}, server {0}, load {1: 0.5}, n=2. The order is 3, 2, 1, 0, so the
  // result is {2,3}.
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    return std::make_tuple(contains(server, a), loadOf(load, a), -a) <
           std::make_tuple(contains(server, b), loadOf(load, b), -b);
  });
  order.resize(n);
  // Sorted so that it compares equal to an unchanged current set and works with contains().
  std::sort(order.begin(), order.end());
  return order;
}

std::optional<Cpus> Rechoose(const Cpus& current, const Cpus& allowed, const Cpus& server,
                             const Loads& foreign, int n) {
  Cpus best = Choose(allowed, server, foreign, n);
  if (best == current) return std::nullopt;
  auto onServer = [&](const Cpus& s) {
    return std::count_if(s.begin(), s.end(), [&](int c) { return contains(server, c); });
  };
  // Fewer processors shared with the server wins at once, and more never wins. Load decides only
  // at equal overlap.
  if (onServer(best) < onServer(current)) return best;
  if (onServer(best) > onServer(current)) return std::nullopt;
  double busiest = 0, now = 0, then = 0;
  for (int c : current) {
    busiest = std::max(busiest, loadOf(foreign, c));
    now += loadOf(foreign, c);
  }
  for (int c : best) then += loadOf(foreign, c);
  // A move needs the busiest current processor at kBusy or more, and a total foreign load that
  // drops by at least kGain.
  if (busiest >= kBusy && now - then >= kGain) return best;
  return std::nullopt;
}

TimesByCpu ParseStat(std::string_view text) {
  TimesByCpu out;
  runtime::EachLine(text, [&](std::string_view line) {
    auto f = runtime::Fields(line);
    int cpu = 0;
    // The aggregate "cpu" line has no number after "cpu", so only per-processor lines are kept.
    if (f.size() < 5 || !f[0].starts_with("cpu") || !number(f[0].substr(3), cpu)) return;
    // user nice system idle iowait irq softirq steal; guest time is in user.
    Times t;
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      uint64_t v = 0;
      if (!number(f[i], v)) break;
      t.total += v;
      // Fields 4 and 5 (idle, iowait) add to the total but not to busy; fields after 8 are
      // ignored.
      if (i != 4 && i != 5) t.busy += v;
    }
    out[cpu] = t;
  });
  return out;
}

TimesByCpu ReadStat(const std::string& path) {
  // An unreadable file yields no processors, and so no loads.
  return ParseStat(runtime::ReadFile(path).value_or(""));
}

Loads BusyShares(const TimesByCpu& before, const TimesByCpu& after,
                 const std::map<int, uint64_t>& less) {
  Loads out;
  for (const auto& [cpu, a] : after) {
    auto b = before.find(cpu);
    // Skips processors missing from the earlier reading, those with no elapsed time, and those
    // whose busy count went down.
    if (b == before.end() || a.total <= b->second.total || a.busy < b->second.busy) continue;
    uint64_t busy = a.busy - b->second.busy;
    // Own ticks are subtracted but clamped at zero. Busy 50 of 100 with 20 own gives 0.3.
    if (auto l = less.find(cpu); l != less.end()) busy -= std::min(busy, l->second);
    const double share = static_cast<double>(busy) / static_cast<double>(a.total - b->second.total);
    out[cpu] = std::min(share, 1.0);
  }
  return out;
}

std::vector<uint64_t> ListeningInodes(std::string_view text, const std::vector<uint16_t>& ports) {
  std::vector<uint64_t> out;
  runtime::EachLine(text, [&](std::string_view line) {
    auto f = runtime::Fields(line);
    // f[1] is the local "address:port" in hex, f[3] the state and f[9] the socket inode.
    if (f.size() < 10 || f[3] != "0A") return;  // 0A: listening
    const size_t colon = f[1].rfind(':');
    uint16_t port = 0;
    uint64_t inode = 0;
    if (colon == std::string_view::npos || !number(f[1].substr(colon + 1), port, 16) ||
        !number(f[9], inode) || inode == 0) {
      return;
    }
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) out.push_back(inode);
  });
  return out;
}

std::vector<pid_t> ListeningProcesses(const std::vector<uint16_t>& ports) {
  std::set<std::string> links;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (uint64_t inode : ListeningInodes(runtime::ReadFile(table).value_or(""), ports)) {
      // The text matches the target of a socket's /proc/<pid>/fd link.
      links.insert(runtime::Format("socket:[%d]", inode));
    }
  }
  std::vector<pid_t> out;
  // With no listening socket found, the walk over every process is skipped.
  if (links.empty()) return out;
  const pid_t self = getpid();
  for (pid_t pid : ids("/proc")) {
    // The agent itself is left out so that it is never taken for the server.
    if (pid == self) continue;
    std::error_code ec;
    // Descriptor directories that cannot be read are skipped through `ec`.
    for (fs::directory_iterator it(runtime::Format("/proc/%d/fd", pid), ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code lec;
      const auto target = fs::read_symlink(it->path(), lec);
      if (!lec && links.contains(target.string())) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

Cpus ProcessorsOf(const std::vector<pid_t>& pids) {
  cpu_set_t all;
  CPU_ZERO(&all);
  for (pid_t pid : pids) {
    // Unites the affinity of every thread of every server process; a thread that vanished is
    // skipped.
    for (pid_t tid : ids(runtime::Format("/proc/%d/task", pid))) {
      cpu_set_t one;
      CPU_ZERO(&one);
      if (sched_getaffinity(tid, sizeof one, &one) == 0) CPU_OR(&all, &all, &one);
    }
  }
  return fromSet(all);
}

Cpus Allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // An empty result is how Start learns the read failed, and it then logs errno.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  return fromSet(set);
}

runtime::Status Pin(const Cpus& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  // A thread started during a pass may have taken the old set from its
  // maker: passes go on until one meets no thread it has not pinned.
  std::set<pid_t> done;
  // Passes stop at the first one that meets no new thread, and there are at most five.
  for (int pass = 0; pass < 5; ++pass) {
    bool fresh = false;
    for (pid_t tid : ids("/proc/self/task")) {
      if (done.contains(tid)) continue;
      fresh = true;
      // A thread that ended meanwhile is no failure.
      if (sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH) {
        return runtime::Fail(std::strerror(errno));
      }
      done.insert(tid);
    }
    if (!fresh) break;
  }
  return {};
}

std::string Text(const Cpus& cpus) {
  std::string out;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(cpus[i]);
    if (j > i) out += (j == i + 1 ? "," : "-") + std::to_string(cpus[j]);
    i = j + 1;
  }
  return out;
}

bool Placement::Start(int n, std::vector<uint16_t> ports) {
  if (n < 1) return false;
  allowed_ = Allowed();
  if (allowed_.empty()) {
    log::Warnf("num-procs: cannot read the processor set: %s", std::strerror(errno));
    return false;
  }
  // Pinning to every allowed processor would change nothing, so Start declines.
  if (allowed_.size() <= static_cast<size_t>(n)) return false;
  n_ = n;
  ports_ = std::move(ports);
  findServer();
  const Cpus server = ProcessorsOf(serverPids_);
  const TimesByCpu before = ReadStat();
  runtime::RealClock().Sleep(kStartWindow);
  lastStat_ = ReadStat();
  // Sets the baseline of per-thread ticks so the first Check subtracts only later work; its result
  // is not used here.
  ownTicks();
  chosen_ = Choose(allowed_, server, BusyShares(before, lastStat_), n_);
  if (auto st = Pin(chosen_); !st) {
    log::Warnf("num-procs: cannot restrict the processor set: %s", st.error().Text());
    // An empty chosen_ makes every later Check return at once.
    chosen_.clear();
    return false;
  }
  log::Printf("num-procs: tasks run on processor %s of %s (the server's: %s)", Text(chosen_),
              Text(allowed_), server.empty() ? "none found" : Text(server));
  return true;
}

void Placement::findServer() { serverPids_ = ListeningProcesses(ports_); }

std::map<int, uint64_t> Placement::ownTicks() {
  std::map<int, uint64_t> out;
  std::map<pid_t, uint64_t> now;
  for (pid_t tid : ids("/proc/self/task")) {
    const std::string text =
        runtime::ReadFile(runtime::Format("/proc/self/task/%d/stat", tid)).value_or("");
    // The name in parentheses may hold spaces or ')', so the fields are taken after the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    auto f = runtime::Fields(std::string_view(text).substr(close + 1));
    // After the name: the state is field 3, utime 14, stime 15, processor 39.
    uint64_t user = 0, sys = 0;
    int cpu = 0;
    // After the name, f[0] is field 3, so field k is f[k-3]: 14 is f[11], 15 is f[12], 39 is
    // f[36].
    if (f.size() < 37 || !number(f[11], user) || !number(f[12], sys) || !number(f[36], cpu)) {
      continue;
    }
    const uint64_t ticks = user + sys;
    now[tid] = ticks;
    auto was = lastThreadTicks_.find(tid);
    // A thread not seen before has all its ticks counted.
    const uint64_t since = was == lastThreadTicks_.end() ? 0 : was->second;
    // All of a thread's new ticks go to the processor it last ran on, even if it moved during the
    // interval.
    if (ticks > since) out[cpu] += ticks - since;
  }
  // Threads that ended drop out of the baseline.
  lastThreadTicks_ = std::move(now);
  return out;
}

void Placement::Check() {
  if (chosen_.empty()) return;
  // The walk over every process's descriptors is made again only for a
  // server that ended, or now and then while none was found.
  const bool gone = std::any_of(serverPids_.begin(), serverPids_.end(), [](pid_t pid) {
    std::error_code ec;
    return !fs::exists(runtime::Format("/proc/%d", pid), ec);
  });
  // looks_ advances only while no server is known, so the search repeats on every thirtieth Check.
  if (gone || (serverPids_.empty() && ++looks_ % kFindServerEvery == 0)) findServer();
  const TimesByCpu stat = ReadStat();
  const Loads foreign = BusyShares(lastStat_, stat, ownTicks());
  lastStat_ = stat;
  const Cpus server = ProcessorsOf(serverPids_);
  auto next = Rechoose(chosen_, allowed_, server, foreign, n_);
  if (!next) return;
  if (auto st = Pin(*next); !st) {
    log::Warnf("num-procs: cannot move to processor %s: %s", Text(*next), st.error().Text());
    return;
  }
  double busiest = 0;
  // The busiest load is measured on the old set, for the log line.
  for (int c : chosen_) busiest = std::max(busiest, loadOf(foreign, c));
  log::Printf("num-procs: tasks move from processor %s to %s (other work on it: %.0f%%)",
              Text(chosen_), Text(*next), 100 * busiest);
  chosen_ = std::move(*next);
}

}  // namespace qm::sys::cpuset
