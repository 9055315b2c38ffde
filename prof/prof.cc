#include "prof/prof.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "log/log.h"
#include "prof/pprof.h"
#include "runtime/clock.h"
#include "runtime/duration.h"
#include "runtime/format.h"
#include "runtime/strings.h"
#include "runtime/task.h"
#include "runtime/waitprof.h"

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
__attribute__((no_sanitize("undefined"))) size_t getPeriod(MallocExtension* ext) {
  size_t v = 0;
  ext->GetNumericProperty("tcmalloc.sampling_period_bytes", &v);
  return v;
}
__attribute__((no_sanitize("undefined"))) void setPeriod(MallocExtension* ext, size_t v) {
  ext->SetNumericProperty("tcmalloc.sampling_period_bytes", v);
}
__attribute__((no_sanitize("undefined"))) std::string heapSample(MallocExtension* ext) {
  std::string s;
  ext->GetHeapSample(&s);
  return s;
}

// Where the CPU profiler writes: a file in a directory of the process's own
// (mkdtemp makes it 0700 under TMPDIR or /tmp), so no other user can plant
// a link the profiler would follow or read what it writes. The file is
// made afresh, exclusively and 0600, for each profile, and removed once
// read; the directory goes when the profiling ends.
class PrivateFile {
 public:
  PrivateFile() = default;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile() {
    Remove();
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  // Makes the directory on first use, then an empty file in it.
  runtime::Status Create() {
    if (dir_.empty()) {
      const char* base = std::getenv("TMPDIR");
      std::string tmpl =
          std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qm-profile.XXXXXX";
      if (mkdtemp(tmpl.data()) == nullptr) return runtime::Fail(runtime::ErrnoText(errno));
      dir_ = tmpl;
      path_ = dir_ + "/cpu";
    }
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return runtime::Fail(runtime::ErrnoText(errno));
    close(fd);
    return {};
  }

  const std::string& Path() const { return path_; }

  // The bytes written, and the file gone.
  std::string Take() {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    Remove();
    return ss.str();
  }

 private:
  void Remove() {
    if (!path_.empty()) unlink(path_.c_str());
  }

  std::string dir_;
  std::string path_;
};

}  // namespace

runtime::Error ProfileUntil(api_client::Client& client, std::uint64_t host, std::string_view agent,
                            std::string_view option, const runtime::Done& stop) {
  auto parts = runtime::Split(option, "/");
  if (parts.size() != 2) return runtime::Errorf("prof: option '%s' isn't type/duration", option);
  auto interval = runtime::ParseDuration(parts[1]);
  if (!interval) {
    return runtime::Errorf("prof: bad duration in option '%s': %v", option, interval.error());
  }
  // A shorter interval uploads in a tight loop: each profile is a call to
  // the cloud, and "mutex/1ns" made thousands in seconds.
  if (*interval < kMinInterval) {
    return runtime::Errorf("prof: bad duration in option '%s': %v", option,
                           runtime::Format("interval must be at least %v", kMinInterval));
  }
  std::string type(parts[0]);
  PrivateFile cpuFile;  // outlives `undo`, which stops the profiler writing to it
  Undo undo;
  std::function<runtime::Result<std::string>()> take;
  if (type == "cpu") {
    undo.fn = [] { ProfilerStop(); };
    take = [&cpuFile]() -> runtime::Result<std::string> {
      ProfilerStop();
      return cpuFile.Take();
    };
  } else if (type == "heap") {
    MallocExtension* ext = tcmalloc();
    if (!ext) return runtime::Errorf("prof: heap profiles need tcmalloc in option '%s'", option);
    size_t prev = getPeriod(ext);
    setPeriod(ext, 4096);
    undo.fn = [ext, prev] { setPeriod(ext, prev); };
    take = [ext]() -> runtime::Result<std::string> { return heapSample(ext); };
  } else if (type == "block") {
    runtime::SetBlockProfileRate(10);
    undo.fn = [] { runtime::SetBlockProfileRate(0); };
    take = [] { return WaitProfile(runtime::WaitProfileKind::kBlock); };
  } else if (type == "mutex") {
    runtime::SetMutexProfileFraction(10);
    undo.fn = [] { runtime::SetMutexProfileFraction(0); };
    take = [] { return WaitProfile(runtime::WaitProfileKind::kMutex); };
  } else if (type == "threadcreate" || type == "tasks") {
    take = []() -> runtime::Result<std::string> { return runtime::DumpTasks(); };
  } else {
    return runtime::Errorf("prof: bad profile type in option '%s'", option);
  }
  log::Printf("will send %s profile every %v", type, *interval);
  for (;;) {
    if (type == "cpu") {
      if (auto made = cpuFile.Create(); !made) {
        return runtime::Errorf("prof: error starting CPU profile: %v", made.error());
      }
      if (!ProfilerStart(cpuFile.Path().c_str())) {
        return runtime::Errorf("prof: error starting CPU profile: %v", "profiler refused to start");
      }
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
