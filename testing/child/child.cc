/*
 * Starts a program as a child process from a Plan and tracks it until it is reaped. Start does all
 * allocation before fork and wires each standard stream to be inherited or to go to /dev/null, a
 * given descriptor, a pipe or standard output. In the child it applies the process group, signal
 * defaults, cgroup, resource limits and user, then calls execve. A close-on-exec report pipe tells
 * the parent whether exec happened: end of file means it did, and a Failure struct means it did
 * not. Reap turns a wait status into a cached exit code that Running, Wait and Stop build on, and
 * RunToEnd combines them to capture a command's output.
 */
#include "testing/child/child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "runtime/format.h"

extern char** environ;

namespace qm::testing::child {

namespace {

// The program `name` names: itself when it holds a '/', else the first
// executable of that name on PATH ("" when there is none).
std::string resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // With PATH unset, a fixed default search list is used. An empty entry, as in "a::b", means the
  // current directory.
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Why the child could not become the program: the step and its errno,
// written on a pipe that exec closes.
struct Failure {
  int step;  // 0: exec, 1: the user, 2: the limits, 3: the cgroup
  int err;
};

}  // namespace

Child::~Child() {
  Stop(SIGKILL);
  CloseIn();
  CloseOut();
}

runtime::Status Child::Start(const Plan& plan) {
  if (pid_ > 0) return runtime::Fail("already started");
  if (plan.argv.empty()) return runtime::Fail("no program");
  // Clearing the cached code and any old pipes lets a Child that has been reaped be started again.
  code_.reset();
  CloseIn();
  CloseOut();
  const std::string& name = plan.argv[0];
  // Everything the child needs is made before the fork: a forked child of a
  // threaded process may only make async-signal-safe calls.
  const std::string program = resolve(name);
  if (program.empty()) {
    return runtime::Fail(runtime::Format("cannot run %s: %s", name, std::strerror(ENOENT)));
  }
  // The argument strings are copied so that argv can point into buffers this call owns, and the
  // forked child sees those buffers unchanged.
  std::vector<std::string> args = plan.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  std::vector<char*> envp;
  if (plan.env) {
    envs = *plan.env;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  // Without plan.env, the child gets the parent's environment as it is.
  char** const env = plan.env ? envp.data() : environ;

  // Per standard descriptor: what the child puts there (-1: leave it), and
  // the parent's end of a pipe.
  int source[3] = {-1, -1, -1};
  int mine[3] = {-1, -1, -1};
  int opened[3] = {-1, -1, -1};  // ours to close after the fork
  auto undo = [&] {
    for (int i = 0; i < 3; ++i) {
      closeFd(opened[i]);
      closeFd(mine[i]);
    }
  };
  const Stream* streams[3] = {&plan.in, &plan.out, &plan.err};
  for (int i = 0; i < 3; ++i) {
    const Stream& s = *streams[i];
    switch (s.kind) {
      case Stream::Kind::kInherit:
        break;
      case Stream::Kind::kNull:
        opened[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        source[i] = opened[i];
        break;
      case Stream::Kind::kFd:
        source[i] = s.fd;
        break;
      case Stream::Kind::kPipe: {
        // A pipe on standard error is refused. Standard error can join a standard-output pipe
        // through Stream::Out instead.
        if (i == 2) {
          undo();
          return runtime::Fail("standard error goes to a pipe only with standard output");
        }
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
          undo();
          return runtime::Fail(runtime::Format("pipe: %s", std::strerror(errno)));
        }
        // The child reads its standard input's end and writes the other.
        opened[i] = i == 0 ? p[0] : p[1];
        mine[i] = i == 0 ? p[1] : p[0];
        source[i] = opened[i];
        break;
      }
      case Stream::Kind::kOut:
        // kOut on standard error reuses standard output's target, or descriptor 1 itself when
        // standard output is inherited. On the other two streams it has no effect.
        if (i == 2) source[i] = source[1] >= 0 ? source[1] : 1;
        break;
    }
  }
  int report[2];
  // The report pipe is close-on-exec, so a successful exec closes the child's write end and the
  // parent's read sees end of file.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    undo();
    return runtime::Fail(runtime::Format("pipe: %s", std::strerror(errno)));
  }
  const bool setUser = plan.uid.has_value();
  const uid_t uid = plan.uid.value_or(0);

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    undo();
    ::close(report[0]);
    ::close(report[1]);
    return runtime::Fail(runtime::Format("fork: %s", std::strerror(e)));
  }
  if (pid == 0) {
    // A process group of its own keeps signals sent to the test's group away from the program.
    if (plan.ownGroup) ::setpgid(0, 0);
    for (int i = 0; i < 3; ++i) {
      // dup2 clears close-on-exec on the copy, so the new 0, 1 and 2 survive exec while the
      // O_CLOEXEC originals close.
      if (source[i] >= 0) ::dup2(source[i], i);
    }
    if (plan.defaultSignals) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      // Not ignored as a background job or nohup would leave them.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGHUP, SIG_DFL);
    }
    // The step starts at 3 and drops as each stage succeeds. On failure it names the first stage
    // that did not succeed, and errno below belongs to that stage.
    Failure f{3, 0};
    bool limited = true;
    if (!plan.cgroupProcs.empty()) {
      const int g = ::open(plan.cgroupProcs.c_str(), O_WRONLY | O_CLOEXEC);
      // Writing 0 to cgroup.procs moves the writing process itself into the group.
      limited = g >= 0 && ::write(g, "0\n", 2) == 2;
      if (g >= 0) ::close(g);
    }
    if (limited) f.step = 2;
    for (const auto& [resource, value] : plan.limits) {
      // The soft and hard limits are set to the same value.
      const rlimit l{value, value};
      if (!limited || ::setrlimit(resource, &l) != 0) {
        limited = false;
        break;
      }
    }
    if (limited) f.step = 1;
    // Supplementary groups and the gid are dropped before setuid, because once the uid is no
    // longer root they could not be changed. The gid is set to the same number as the uid.
    if (limited &&
        (!setUser || (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0))) {
      ::execve(program.c_str(), argv.data(), env);
      // execve returns only on failure.
      f.step = 0;
    }
    // After reporting, _exit(127) ends the child without running the atexit handlers or flushing
    // the stdio buffers it inherited at fork.
    f.err = errno;
    (void)!::write(report[1], &f, sizeof f);
    ::_exit(127);
  }
  ::close(report[1]);
  // The child's ends are closed in the parent, so a pipe reader sees end of file once the child
  // closes its own copies.
  for (int& fd : opened) closeFd(fd);
  Failure f{};
  ssize_t n;
  do {
    n = ::read(report[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole Failure means exec never happened. The child, which exits with 127, is reaped and the
  // parent's pipe ends are closed before the step is turned into a message.
  if (n == static_cast<ssize_t>(sizeof f)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    for (int& fd : mine) closeFd(fd);
    if (f.step == 3) {
      return runtime::Fail(runtime::Format("cannot move %s into %s: %s", name, plan.cgroupProcs,
                                           std::strerror(f.err)));
    }
    if (f.step == 2) {
      return runtime::Fail(
          runtime::Format("cannot set the resource limits of %s: %s", name, std::strerror(f.err)));
    }
    if (f.step == 1) {
      return runtime::Fail(runtime::Format("cannot run %s as uid %d: %s", name,
                                           static_cast<int64_t>(uid), std::strerror(f.err)));
    }
    return runtime::Fail(runtime::Format("cannot run %s: %s", name, std::strerror(f.err)));
  }
  // Reaching here without a whole Failure is taken as a successful exec, and the parent's pipe
  // ends become in_ and out_.
  pid_ = pid;
  in_ = mine[0];
  out_ = mine[1];
  return {};
}

void Child::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

// Once the child is reaped, pid_ is -1 and later calls return the cached code. A normal exit gives
// its status, and a death by signal gives 128 plus the signal, e.g. 137 for SIGKILL. Anything
// else, or a waitpid error, gives -1.
std::optional<int> Child::Reap(bool block) {
  if (pid_ <= 0) return code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, waitpid returns 0 while the child still runs.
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

bool Child::Running() { return pid_ > 0 && !Reap(false).has_value(); }

// Checks every 10 ms, using poll with no descriptors as a sleep, until a code arrives or the
// deadline passes. A Child with no live pid returns its cached code, or nullopt, at once.
std::optional<int> Child::Wait(runtime::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto code = Reap(false)) return code;
    if (pid_ <= 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::poll(nullptr, 0, 10);
  }
}

// Sends the signal and then blocks until the child is reaped, so it returns only after the child
// ends. SIGKILL cannot be caught, but a signal the child handles may leave this call waiting.
std::optional<int> Child::Stop(int sig) {
  if (pid_ <= 0) return code_;
  ::kill(pid_, sig);
  return Reap(true);
}

void Child::CloseIn() { closeFd(in_); }

void Child::CloseOut() { closeFd(out_); }

// Reads until end of file, which comes only once every holder of the pipe's write end, the child
// included, has closed it. It then closes the read end.
std::string Child::ReadOut() {
  std::string s;
  char buf[4096];
  while (out_ >= 0) {
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  CloseOut();
  return s;
}

Ran RunToEnd(const std::vector<std::string>& argv) {
  Child c;
  Plan plan;
  plan.argv = argv;
  plan.in = Stream::Null();
  plan.out = Stream::Pipe();
  plan.err = Stream::Out();
  // A failed start reports -1, with the error text in place of output.
  if (auto st = c.Start(plan); !st) return {-1, st.error().Text()};
  // All output is read before reaping, so a child that fills the pipe is not left blocked while
  // the parent waits for it.
  std::string out = c.ReadOut();
  return {c.Reap(true).value_or(-1), std::move(out)};
}

}  // namespace qm::testing::child
