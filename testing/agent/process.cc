/*
 * Runs the agent as a child process through child::Child, and adds helpers that the agent tests
 * use around it: reading whole files, counting substrings, a memory-limited cgroup and a temporary
 * directory. Start builds a child::Plan from a Launch and points both output streams at one
 * append-mode file. After that, Process passes signals, waits and kills on to the child, and
 * Output rereads that file. MemoryCgroup and TempDir make their directory in the constructor and
 * remove it in the destructor; they report a failure through Dir() or Made() instead of throwing.
 */
#include "testing/agent/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/format.h"
#include "sys/mem/mem.h"

extern char** environ;

namespace qm::testing::agent {

// Kill stops the child with SIGKILL and reaps it, so the agent a Process started is killed and
// reaped when the Process goes.
Process::~Process() { Kill(); }

runtime::Status Process::Start(const Launch& launch) {
  if (child_.Pid() > 0) return runtime::Fail("already started");
  child::Plan plan;
  plan.argv = {launch.program};
  plan.argv.insert(plan.argv.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> envs;
  // Copies the test's environment but drops every QM_ or __QM_ variable and every name that
  // Launch.env sets, so each of those names appears once, with the Launch value appended after.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    std::string_view name = kv.substr(0, kv.find('='));
    if (name.starts_with("QM_") || name.starts_with("__QM_") ||
        launch.env.contains(std::string(name))) {
      continue;
    }
    envs.emplace_back(kv);
  }
  for (const auto& [k, v] : launch.env) envs.push_back(k + "=" + v);
  plan.env = std::move(envs);

  // Opened in append mode, so earlier text in the file is kept. The child gets its own copy of the
  // descriptor, which is why this one is closed right after Start, whether Start succeeded or not.
  const int out = ::open(launch.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0)
    return runtime::Fail(runtime::Format("open %s: %s", launch.output, std::strerror(errno)));
  plan.in = child::Stream::Null();
  plan.out = child::Stream::Fd(out);
  // Standard error joins standard output, so both land in the same file in the order they were
  // written.
  plan.err = child::Stream::Out();
  plan.ownGroup = true;
  plan.defaultSignals = true;
  plan.uid = launch.uid;
  plan.limits = launch.limits;
  // The child writes itself into this file before exec, so the program is in the cgroup from its
  // first instruction.
  if (!launch.cgroup.empty()) plan.cgroupProcs = launch.cgroup + "/cgroup.procs";
  auto started = child_.Start(plan);
  ::close(out);
  if (!started) return started;
  // Set only on success, so Output() of a Process that never started reads an empty path and gives
  // an empty string.
  output_ = launch.output;
  return {};
}

void Process::Signal(int sig) const { child_.Signal(sig); }

bool Process::Running() { return child_.Running(); }

std::optional<int> Process::Wait(runtime::Duration timeout) { return child_.Wait(timeout); }

void Process::Kill() { child_.Stop(SIGKILL); }

std::string Process::Output() const { return ReadFile(output_); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  // Steps one past each match, so overlapping matches count: "aa" occurs twice in "aaa". An empty
  // part matches at every position, giving text.size() + 1.
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

namespace {

bool writeTo(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  // The flush forces the write now, so a value that a cgroup file rejects shows up as a failed
  // stream here instead of being lost when the stream is destroyed.
  return static_cast<bool>(out);
}

}  // namespace

MemoryCgroup::MemoryCgroup(uint64_t limit) {
  static std::atomic<int> made{0};
  // The pid keeps groups of concurrent test processes apart, and the counter keeps several groups
  // of one process apart.
  const std::string name = runtime::Format("qm-agent-test-%d-%d", ::getpid(), made++);
  std::string parent;
  bool v2 = false;
  // A v1 hierarchy ends the search at once and wins over any v2 one. Among v2 ones, the last whose
  // top lists memory in its subtree_control is kept.
  for (const auto& h : sys::mem::MemoryHierarchies()) {
    // A v2 group takes a controller only from a parent without processes of
    // its own: the root. A v1 group may hang below the test's own.
    if (!h.v2) {
      parent = h.leaf;
      v2 = false;
      break;
    }
    if (Contains(ReadFile(h.top + "/cgroup.subtree_control"), "memory")) {
      parent = h.top;
      v2 = true;
    }
  }
  if (parent.empty()) {
    error_ = "no memory cgroup hierarchy to make a group in";
    return;
  }
  const std::string dir = parent + "/" + name;
  if (::mkdir(dir.c_str(), 0755) != 0) {
    error_ = runtime::Format("mkdir %s: %s", dir, std::strerror(errno));
    return;
  }
  dir_ = dir;
  // Written as decimal bytes with a newline, e.g. "268435456\n" for 256 MiB.
  const std::string text = std::to_string(limit) + "\n";
  const bool set =
      v2 ? writeTo(dir + "/memory.max", text) : writeTo(dir + "/memory.limit_in_bytes", text);
  // On failure the empty directory is removed again and Dir() is left empty, so callers see that
  // no group was made.
  if (!set) {
    error_ = "cannot set the memory limit of " + dir;
    ::rmdir(dir_.c_str());
    dir_.clear();
    return;
  }
  // No swap to run into instead.
  if (v2) {
    (void)writeTo(dir + "/memory.swap.max", "0\n");
  } else if (std::filesystem::exists(dir + "/memory.memsw.limit_in_bytes")) {
    (void)writeTo(dir + "/memory.memsw.limit_in_bytes", text);
  }
}

MemoryCgroup::~MemoryCgroup() {
  // Retries rmdir while it reports EBUSY, every 10 ms up to 100 times, which is about one second
  // in all.
  if (dir_.empty()) return;
  // Its last process may take a moment to leave once reaped.
  for (int i = 0; i < 100 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++i) ::usleep(10000);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qm-agent-XXXXXX").string();
  // mkdtemp fills in the six X characters in place. On failure path_ stays empty and Made() is
  // false.
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  path_ = tmpl;
  // perms::all is 0777, which replaces the 0700 that mkdtemp gives.
  std::filesystem::permissions(path_, std::filesystem::perms::all);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  if (Made()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name, std::string_view text) const {
  std::string p = *this / name;
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

}  // namespace qm::testing::agent
