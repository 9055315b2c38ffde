#include "core/signals/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <mutex>

#include "runtime/fault.h"

// What runs before the sanitizers' own start must not call into them.
#define QM_NO_SANITIZE __attribute__((no_sanitize("address", "undefined")))

namespace qm::core::signals {

namespace {

std::mutex mu;
bool started = false;

// SIGINT, and what service managers send to stop a service and the hang-up
// of its terminal: both end the agent as the interrupt does. A hang-up
// ignored by whoever started it (nohup) stays ignored: waiting for a blocked
// signal would take it even so. The C library only, without checks: it may
// run before any initializer (BlockStandardSignalsFirst).
QM_NO_SANITIZE sigset_t stopSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  struct sigaction old {};
  if (sigaction(SIGHUP, nullptr, &old) != 0 || old.sa_handler != SIG_IGN) sigaddset(&s, SIGHUP);
  return s;
}

// Read once, at the first block, from what the process was started with.
sigset_t standard() {
  static const sigset_t set = stopSignals();
  return set;
}

}  // namespace

void BlockStandardSignals() {
  sigset_t set = standard();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes a write fail (EFBIG) instead of ending the
  // process: the log and the query log treat it as a full disk.
  signal(SIGXFSZ, SIG_IGN);
}

QM_NO_SANITIZE void BlockStandardSignalsFirst() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void HandleStandardSignals(const std::function<void(int sig)>& handler) {
  {
    std::lock_guard lock(mu);
    if (started) runtime::Panic("HandleStandardSignals called twice");
    started = true;
  }
  // Pending interrupts coalesce in the kernel: one waits while the handler
  // runs, as with a queue of one.
  sigset_t set = standard();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) handler(sig);
  }
}

std::string SignalName(int sig) {
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  if (sig == SIGHUP) return "hangup";
  const char* d = sigdescr_np(sig);
  return d ? d : "signal " + std::to_string(sig);
}

}  // namespace qm::core::signals
