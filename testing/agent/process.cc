#include "testing/agent/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/format.h"

extern char** environ;

namespace qm::testing::agent {

Process::~Process() { Kill(); }

runtime::Status Process::Start(const Launch& launch) {
  if (pid_ > 0) return runtime::Fail("already started");
  code_.reset();
  // Everything the child needs is made before the fork: a forked child of a
  // threaded process may only make async-signal-safe calls.
  std::vector<std::string> args = {launch.program};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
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
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int out = ::open(launch.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0)
    return runtime::Fail(runtime::Format("open %s: %s", launch.output, std::strerror(errno)));
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const bool setUser = launch.uid.has_value();
  const uid_t uid = launch.uid.value_or(0);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(out);
    if (in >= 0) ::close(in);
    return runtime::Fail(runtime::Format("fork: %s", std::strerror(e)));
  }
  if (pid == 0) {
    // Its own process group, so a signal to the test's group misses it.
    ::setpgid(0, 0);
    if (in >= 0) ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The signal mask and ignored signals are inherited across exec.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    for (const auto& [resource, value] : launch.limits) {
      const rlimit l{value, value};
      if (::setrlimit(resource, &l) != 0) ::_exit(126);
    }
    if (setUser && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  if (in >= 0) ::close(in);
  pid_ = pid;
  output_ = launch.output;
  return {};
}

void Process::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> Process::reap(bool block) {
  if (pid_ <= 0) return code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  pid_ = -1;
  if (r < 0) {
    code_ = -1;
  } else if (WIFEXITED(status)) {
    code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    code_ = 128 + WTERMSIG(status);
  } else {
    code_ = -1;
  }
  return code_;
}

bool Process::Running() { return pid_ > 0 && !reap(false).has_value(); }

std::optional<int> Process::Wait(runtime::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto code = reap(false)) return code;
    if (pid_ <= 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::poll(nullptr, 0, 10);
  }
}

void Process::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

std::string Process::Output() const { return ReadFile(output_); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qm::testing::agent
