/*
 * Works out how much memory the process may still take, as the smallest of several headrooms, each
 * recorded with its source. System-wide MemAvailable comes first, or free pages from sysconf when
 * it cannot be read. Then comes each memory cgroup from the process's group up to its mount point:
 * MemoryHierarchies joins the group paths of the cgroup file to the mounts of mountinfo. Last,
 * when the caller asks for it, comes RLIMIT_AS less the current VmSize. Unreadable sources are
 * skipped, not treated as zero.
 */
#include "sys/mem/mem.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/files.h"
#include "runtime/strings.h"

namespace qm::sys::mem {
namespace {

// Trailing newlines and spaces are cut. The rest must be digits only, so "max", an empty text or a
// trailing unit gives none.
std::optional<uint64_t> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The number after the first word `key` of a line, times `unit`: "Key:
// 123 kB" of /proc/meminfo or /proc/self/status (unit 1024), "key value" of
// a memory.stat (unit 1).
std::optional<uint64_t> keyed(const std::string& path, std::string_view key, uint64_t unit) {
  auto text = runtime::ReadFile(path);
  if (!text) return std::nullopt;
  std::optional<uint64_t> found;
  runtime::EachLine(*text, [&](std::string_view line) {
    auto f = runtime::Fields(line);
    if (f.size() < 2 || f[0] != key) return;
    // Every matching line overwrites found, so the last one wins.
    if (auto v = number(f[1])) found = *v * unit;
  });
  return found;
}

std::optional<uint64_t> fileNumber(const std::string& path) {
  auto text = runtime::ReadFile(path);
  if (!text) return std::nullopt;
  return number(*text);
}

}  // namespace

std::vector<Hierarchy> MemoryHierarchies(const Sources& from) {
  std::vector<Hierarchy> out;
  auto cgroup = runtime::ReadFile(from.cgroup);
  auto mountinfo = runtime::ReadFile(from.mountinfo);
  if (!cgroup || !mountinfo) return out;
  std::optional<std::string> v1Path, v2Path;
  // For example, "4:cpu,memory:/a" gives the v1 path "/a", and "0::/b" the v2 path "/b". A line
  // with fewer than two colons is skipped.
  runtime::EachLine(*cgroup, [&](std::string_view line) {
    // "id:controllers:path"; v2 is "0::path".
    size_t a = line.find(':');
    size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) return;
    std::string_view controllers = line.substr(a + 1, b - a - 1);
    std::string path(line.substr(b + 1));
    if (line.substr(0, a) == "0" && controllers.empty()) {
      v2Path = path;
      return;
    }
    std::string_view rest = controllers;
    while (!rest.empty()) {
      size_t c = rest.find(',');
      if (rest.substr(0, c) == "memory") v1Path = path;
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
  });
  runtime::EachLine(*mountinfo, [&](std::string_view line) {
    // "id parent maj:min root mountpoint options [optional...] - fstype source superopts"
    auto f = runtime::Fields(line);
    // Optional fields vary in number, so the fields after the lone "-" are found by position from
    // it: fstype, source, then the super options.
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 5 || dash == f.end() || dash + 1 == f.end()) return;
    std::string_view fstype = *(dash + 1);
    // For cgroup v1 the super options list the controllers, so "memory" there marks the memory
    // hierarchy.
    std::string_view super = dash + 3 < f.end() ? *(dash + 3) : std::string_view();
    const bool v2 = fstype == "cgroup2";
    bool memory = false;
    if (fstype == "cgroup") {
      std::string_view rest = super;
      while (!rest.empty()) {
        size_t c = rest.find(',');
        if (rest.substr(0, c) == "memory") memory = true;
        if (c == std::string_view::npos) break;
        rest.remove_prefix(c + 1);
      }
    }
    // A v2 mount takes the v2 path, a v1 mount with memory the v1 path; any other mount adds
    // nothing.
    const std::optional<std::string>& path = v2 ? v2Path : (memory ? v1Path : std::nullopt);
    if (!path) return;
    std::string root(f[3]), mount(f[4]);
    // The group's path is from the hierarchy's root; the mount shows it from `root` down.
    std::string rel = *path;
    // For example, with root "/d/x", path "/d/x/s" and mount "/m", rel is "/s" and the leaf is
    // "/m/s". A path outside root leaves only the mount.
    if (root != "/") rel = rel.starts_with(root) ? rel.substr(root.size()) : std::string();
    // A path of "/" would leave a trailing slash on the mount.
    if (rel == "/") rel.clear();
    out.push_back({v2, mount + rel, mount});
  });
  return out;
}

namespace {

// What one group leaves: its limit less what it uses, reclaimable page cache
// not counted. None when it has no limit or cannot be read.
std::optional<uint64_t> groupHeadroom(const Hierarchy& h, const std::string& dir) {
  // For v2, "max" in memory.max makes limit none, so the group adds no figure.
  std::optional<uint64_t> limit, usage, inactive;
  if (h.v2) {
    auto max = runtime::ReadFile(dir + "/memory.max");
    // A group without memory.max gives no figure.
    if (!max) return std::nullopt;
    limit = number(*max);  // "max": none
    usage = fileNumber(dir + "/memory.current");
    inactive = keyed(dir + "/memory.stat", "inactive_file", 1);
  } else {
    limit = fileNumber(dir + "/memory.limit_in_bytes");
    usage = fileNumber(dir + "/memory.usage_in_bytes");
    inactive = keyed(dir + "/memory.stat", "total_inactive_file", 1);
  }
  if (!limit || !usage) return std::nullopt;
  // Inactive file cache is taken off usage, never below zero. Limit 1000, usage 900, inactive 300:
  // used 600, headroom 400.
  uint64_t used = *usage - std::min(*usage, inactive.value_or(0));
  // Usage over the limit gives 0, not a wrapped value.
  return *limit - std::min(*limit, used);
}

void lower(Headroom& h, uint64_t bytes, std::string source) {
  // The first figure is always taken, since bytes starts at 0. After that only a strictly smaller
  // one replaces it, so on a tie the earlier source stays.
  if (h.bytes == 0 || bytes < h.bytes) {
    // 0 would read as "nothing known": the least the process can be left.
    h.bytes = std::max<uint64_t>(bytes, 1);
    h.source = std::move(source);
  }
}

}  // namespace

Headroom Available(const Sources& from) {
  Headroom h;
  if (auto avail = keyed(from.meminfo, "MemAvailable:", 1024)) {
    lower(h, *avail, "MemAvailable");
  } else {
    // The fallback counts free pages only, though it keeps the same label.
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) {
      lower(h, static_cast<uint64_t>(pages) * static_cast<uint64_t>(page), "MemAvailable");
    }
  }
  for (const Hierarchy& hier : MemoryHierarchies(from)) {
    // An ancestor's limit also binds the process. With top "/t" and leaf "/t/a/b", the groups read
    // are "/t/a/b", "/t/a", then "/t".
    for (std::string dir = hier.leaf; dir.size() >= hier.top.size();) {
      if (auto left = groupHeadroom(hier, dir)) lower(h, *left, "cgroup " + dir);
      if (dir == hier.top) break;
      size_t slash = dir.find_last_of('/');
      // A slash inside the top's own text would climb above the mount, so the walk jumps to the
      // top.
      if (slash == std::string::npos || slash < hier.top.size()) {
        dir = hier.top;
      } else {
        dir.resize(slash);
      }
    }
  }
  rlimit lim{};
  if (from.addressSpaceLimit && ::getrlimit(RLIMIT_AS, &lim) == 0 &&
      lim.rlim_cur != RLIM_INFINITY) {
    // VmSize is in kB. When status cannot be read, nothing is subtracted and the whole limit
    // counts.
    const uint64_t held = keyed(from.status, "VmSize:", 1024).value_or(0);
    lower(h, lim.rlim_cur - std::min<uint64_t>(lim.rlim_cur, held), "RLIMIT_AS");
  }
  return h;
}

}  // namespace qm::sys::mem
