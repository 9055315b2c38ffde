#include "prof/prof.h"

#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/duration.h"
#include "runtime/format.h"
#include "runtime/strings.h"
#include "runtime/task.h"

namespace qm::prof {

namespace {

// Undoes a profiler setting on every way out.
struct Undo {
  std::function<void()> fn;
  ~Undo() {
    if (fn) fn();
  }
};

// tcmalloc's extension when tcmalloc is the process's allocator.
MallocExtension* tcmalloc() {
  using Instance = MallocExtension* (*)();
  auto f = reinterpret_cast<Instance>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return f ? f() : nullptr;
}

// tcmalloc's classes come without type information to check calls against
// (UBSan's vptr check would need it at link time).
__attribute__((no_sanitize_undefined)) size_t getPeriod(MallocExtension* ext) {
  size_t v = 0;
  ext->GetNumericProperty("tcmalloc.sampling_period_bytes", &v);
  return v;
}
__attribute__((no_sanitize_undefined)) void setPeriod(MallocExtension* ext, size_t v) {
  ext->SetNumericProperty("tcmalloc.sampling_period_bytes", v);
}
__attribute__((no_sanitize_undefined)) std::string heapSample(MallocExtension* ext) {
  std::string s;
  ext->GetHeapSample(&s);
  return s;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string contention() {
  auto c = runtime::ContentionStats();
  return runtime::Format("chan_waits %d\nchan_wait_ns %d\nmutex_waits %d\nmutex_wait_ns %d\n",
                         c.chan_waits, c.chan_wait_time.count(), c.mutex_waits,
                         c.mutex_wait_time.count());
}

}  // namespace

runtime::Error ProfileUntil(api_client::Client& client, std::uint64_t host, std::string_view agent,
                            std::string_view option, const runtime::Done& stop) {
  auto parts = runtime::Split(option, "/");
  if (parts.size() != 2) return runtime::Errorf("prof: option '%s' isn't type/duration", option);
  auto interval = runtime::ParseDuration(parts[1]);
  if (!interval) {
    return runtime::Errorf("prof: bad duration in option '%s': %v", option, interval.error());
  }
  // A zero or negative interval would upload in a tight loop.
  if (*interval <= runtime::Duration::zero()) {
    return runtime::Errorf("prof: bad duration in option '%s': %v", option,
                           "interval must be above zero");
  }
  std::string type(parts[0]);
  Undo undo;
  std::function<runtime::Result<std::string>()> take;
  std::string cpuFile;
  if (type == "cpu") {
    cpuFile = runtime::Format("/tmp/qm-cpu-profile.%d", getpid());
    undo.fn = [&cpuFile] {
      ProfilerStop();
      std::remove(cpuFile.c_str());
    };
    take = [&cpuFile]() -> runtime::Result<std::string> {
      ProfilerStop();
      return readAll(cpuFile);
    };
  } else if (type == "heap") {
    MallocExtension* ext = tcmalloc();
    if (!ext) return runtime::Errorf("prof: heap profiles need tcmalloc in option '%s'", option);
    size_t prev = getPeriod(ext);
    setPeriod(ext, 4096);
    undo.fn = [ext, prev] { setPeriod(ext, prev); };
    take = [ext]() -> runtime::Result<std::string> { return heapSample(ext); };
  } else if (type == "block" || type == "mutex") {
    // The runtime counts every blocked channel wait and contended lock; no
    // rate to set.
    take = []() -> runtime::Result<std::string> { return contention(); };
  } else if (type == "threadcreate" || type == "tasks") {
    take = []() -> runtime::Result<std::string> { return runtime::DumpTasks(); };
  } else {
    return runtime::Errorf("prof: bad profile type in option '%s'", option);
  }
  log::Printf("will send %s profile every %v", type, *interval);
  for (;;) {
    if (type == "cpu" && !ProfilerStart(cpuFile.c_str())) {
      return runtime::Errorf("prof: error starting CPU profile: %v", "profiler refused to start");
    }
    if (!runtime::Sleep(*interval, stop)) return runtime::Error("stopped");
    auto bytes = take();
    if (!bytes) {
      log::Warnln("error sending", type, "profile:", bytes.error());
      continue;
    }
    auto r = client.Agents.SendProfile(host, agent, type, *bytes);
    if (!r.Ok()) {
      log::Warnln("error sending", type, "profile:", *r.Err);
    } else {
      log::Println("sent", type, "profile");
    }
  }
}

runtime::Error Profile(api_client::Client& client, std::uint64_t host, std::string_view agent,
                       std::string_view option) {
  return ProfileUntil(client, host, agent, option, runtime::Done());
}

}  // namespace qm::prof
