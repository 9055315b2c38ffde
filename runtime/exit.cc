#include "runtime/exit.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/task.h"

namespace qm::runtime {
namespace {

struct ExitState {
  std::mutex mu;
  int next_id = 1;
  std::map<int, std::function<void()>> flushers;  // ids grow: map order is add order
  ExitHandler handler;
};

ExitState& State() {
  static ExitState* s = new ExitState;  // never destroyed: Exit may run during teardown
  return *s;
}

// Set while some thread runs the flushers. A second Exit meanwhile (a flusher
// that exits, or a forced exit because a flush hangs) goes straight to the
// last step instead of waiting on the same flushers again.
std::atomic<bool> flushing{false};
// Set once this thread's handler runs: an exception from a test handler then
// passes through the flushers' catch on its way out.
thread_local bool in_handler = false;

void RunFlushers(ExitState& s) {
  std::vector<std::function<void()>> flushers;
  {
    std::lock_guard lock(s.mu);
    for (auto& [id, fn] : s.flushers) flushers.push_back(fn);
  }
  struct Done {
    ~Done() { flushing = false; }
  } done;
  for (auto& fn : flushers) {
    try {
      fn();
    } catch (...) {
      if (in_handler) throw;
      // Exiting anyway; a failed flush must not stop it.
    }
  }
}

}  // namespace

ExitCalled::ExitCalled(int code) : code_(code), text_("exit " + std::to_string(code)) {}

void Exit(int code) {
  ExitState& s = State();
  if (!flushing.exchange(true)) {
    in_handler = false;
    RunFlushers(s);
  }
  ExitNow(code);
}

void ExitNow(int code) {
  ExitState& s = State();
  ExitHandler handler;
  {
    std::lock_guard lock(s.mu);
    handler = s.handler;
  }
  in_handler = true;
  if (handler) handler(code);
  _exit(code);
}

namespace {

volatile sig_atomic_t alarmCode = 0;

void exitOnAlarm(int) { _exit(alarmCode); }

// The guard when no task can be started: a real-time alarm whose handler
// ends the process at once (only _exit is safe there). It cannot be
// disarmed, and it skips a test's exit handler.
void armAlarm(int code, Duration d) {
  alarmCode = code;
  struct sigaction sa {};
  sa.sa_handler = exitOnAlarm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  const auto us =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  itimerval t{};
  t.it_value.tv_sec = static_cast<time_t>(us / 1000000);
  t.it_value.tv_usec = static_cast<suseconds_t>(us % 1000000);
  setitimer(ITIMER_REAL, &t, nullptr);
}

}  // namespace

Done ArmExitNow(int code, Duration d) {
  Done disarm;
  auto guard = TryGo("exit-guard", [code, d, disarm] {
    if (!GetClock().Sleep(d, disarm)) return;
    try {
      ExitNow(code);
    } catch (...) {
      // A test's handler: the exit it stands for has been seen.
    }
  });
  if (!guard) armAlarm(code, d);
  return disarm;
}

void ExitWithin(int code, Duration bound, const std::function<void()>& last) {
  // Disarms only when a test's handler throws out of Exit below.
  struct Disarm {
    Done d;
    ~Disarm() { d.Close(); }
  } guard{ArmExitNow(code, bound)};
  if (last) {
    try {
      last();
    } catch (...) {
      // Exiting with the code is what matters now.
    }
  }
  Exit(code);
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteStderrWithin(std::string_view text, Duration bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!text.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (p.revents & POLLOUT) == 0) return;
    // A pipe that polls writable has room for PIPE_BUF bytes: a write of at
    // most that much does not block.
    const ssize_t n = ::write(STDERR_FILENO, text.data(), std::min<size_t>(text.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

int AddExitFlusher(std::function<void()> fn) {
  ExitState& s = State();
  std::lock_guard lock(s.mu);
  const int id = s.next_id++;
  s.flushers.emplace(id, std::move(fn));
  return id;
}

void RemoveExitFlusher(int id) {
  ExitState& s = State();
  std::lock_guard lock(s.mu);
  s.flushers.erase(id);
}

ExitHandler SetExitHandler(ExitHandler handler) {
  ExitState& s = State();
  std::lock_guard lock(s.mu);
  return std::exchange(s.handler, std::move(handler));
}

ScopedExitHandler::ScopedExitHandler()
    : ScopedExitHandler([](int code) { throw ExitCalled(code); }) {}

ScopedExitHandler::ScopedExitHandler(ExitHandler handler)
    : previous_(SetExitHandler(std::move(handler))) {}

ScopedExitHandler::~ScopedExitHandler() { SetExitHandler(std::move(previous_)); }

}  // namespace qm::runtime
