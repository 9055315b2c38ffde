/*
 * Implements the close-only Done signal and a Mutex that counts contended locks, both feeding
 * process-wide counters. Close sets the atomic flag under the state's mutex, takes the watcher
 * list and signals the eventfd if one exists, then wakes condition-variable sleepers and each
 * taken watcher outside the lock. Wait sleeps on the condition variable. WaitUntil instead
 * registers a Waiter as a watcher and arms a DeadlineWake, so either a close or the deadline wakes
 * it, then unregisters. The counters use relaxed atomics, so the totals ContentionStats reads need
 * not be consistent with each other.
 */
#include "runtime/done.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/fault.h"
#include "runtime/waitprof.h"

namespace qm::runtime {

namespace {

struct Counters {
  std::atomic<uint64_t> chan_waits{0};
  std::atomic<int64_t> chan_wait_ns{0};
  std::atomic<uint64_t> mutex_waits{0};
  std::atomic<int64_t> mutex_wait_ns{0};
};

Counters& counters() {
  static Counters c;
  return c;
}

}  // namespace

namespace detail {

void RecordChanWait(Duration waited) {
  auto& c = counters();
  c.chan_waits.fetch_add(1, std::memory_order_relaxed);
  c.chan_wait_ns.fetch_add(waited.count(), std::memory_order_relaxed);
  RecordBlock(waited);
}

}  // namespace detail

void Mutex::lock() {
  // Uncontended acquisitions return here without touching the counters or the profile; only a
  // failed try_lock is timed and counted.
  if (mu_.try_lock()) return;
  detail::WaitSite site(/*lock=*/true);
  auto t0 = std::chrono::steady_clock::now();
  mu_.lock();
  const Duration waited = std::chrono::steady_clock::now() - t0;
  auto& c = counters();
  c.mutex_waits.fetch_add(1, std::memory_order_relaxed);
  c.mutex_wait_ns.fetch_add(waited.count(), std::memory_order_relaxed);
  site.Finish();
}

Contention ContentionStats() {
  auto& c = counters();
  Contention out;
  out.chan_waits = c.chan_waits.load(std::memory_order_relaxed);
  out.chan_wait_time = Duration(c.chan_wait_ns.load(std::memory_order_relaxed));
  out.mutex_waits = c.mutex_waits.load(std::memory_order_relaxed);
  out.mutex_wait_time = Duration(c.mutex_wait_ns.load(std::memory_order_relaxed));
  return out;
}

namespace {

void signalFd(int fd) {
  uint64_t one = 1;
  // The result is ignored: the eventfd counter only has to become nonzero, and since nothing reads
  // it, the descriptor then stays readable.
  [[maybe_unused]] auto n = write(fd, &one, sizeof one);
}

}  // namespace

Done::State::~State() {
  if (fd >= 0) close(fd);
}

Done::Done() : st_(std::make_shared<State>()) {}

void Done::Close() const {
  std::vector<std::shared_ptr<detail::Waiter>> watchers;
  {
    std::lock_guard lk(st_->mu);
    // This check under mu makes a second Close a no-op. Because AddWatcher checks the flag under
    // the same lock, no watcher can join the list after it is taken.
    if (st_->closed.load(std::memory_order_relaxed)) return;
    st_->closed.store(true, std::memory_order_release);
    watchers.swap(st_->watchers);
    if (st_->fd >= 0) signalFd(st_->fd);
  }
  // Wakes happen after mu is released, and the watchers were moved out first, so Wake runs without
  // the signal's lock held.
  st_->cv.notify_all();
  for (auto& w : watchers) w->Wake();
}

void Done::Wait() const {
  if (IsClosed()) return;
  detail::WaitSite site(/*lock=*/false);
  {
    std::unique_lock lk(st_->mu);
    // The predicate reads closed under mu, which Close also holds when it sets the flag, so a
    // Close between IsClosed and this wait is not missed.
    st_->cv.wait(lk, [this] { return st_->closed.load(std::memory_order_relaxed); });
  }
  site.Finish();
}

bool Done::WaitFor(Duration d) const { return WaitFor(d, GetClock()); }

bool Done::WaitFor(Duration d, Clock& clock) const {
  if (IsClosed()) return true;
  // A zero or negative timeout only reports the current state and registers nothing.
  if (d <= Duration::zero()) return false;
  return WaitUntil(detail::SteadyAfter(clock.Steady(), d), clock);
}

bool Done::WaitUntil(SteadyTime deadline, Clock& clock) const {
  if (IsClosed()) return true;
  auto w = std::make_shared<detail::Waiter>();
  // False means Close ran between the check above and registration, so the signal is already
  // closed.
  if (!AddWatcher(w)) return true;
  bool closed;
  {
    detail::DeadlineWake wake(clock, deadline, w);
    for (;;) {
      if ((closed = IsClosed())) break;
      // Both exits are rechecked after every wake because the one Waiter is woken by either the
      // close or the deadline timer.
      if (clock.Steady() >= deadline) break;
      w->Wait();
    }
  }
  // Needed when the deadline won; after a Close the list was already taken, so the search finds
  // nothing.
  RemoveWatcher(w);
  return closed;
}

int Done::PollFd() const {
  std::lock_guard lk(st_->mu);
  if (st_->fd < 0) {
    // Made lazily. If the signal closed before the first call, it is signalled at once so it reads
    // as closed like one made earlier.
    st_->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st_->fd < 0) Panic("eventfd: " + ErrnoText(errno));
    if (st_->closed.load(std::memory_order_relaxed)) signalFd(st_->fd);
  }
  return st_->fd;
}

bool Done::AddWatcher(const std::shared_ptr<detail::Waiter>& w) const {
  std::lock_guard lk(st_->mu);
  if (st_->closed.load(std::memory_order_relaxed)) return false;
  st_->watchers.push_back(w);
  return true;
}

void Done::RemoveWatcher(const std::shared_ptr<detail::Waiter>& w) const {
  std::lock_guard lk(st_->mu);
  auto& ws = st_->watchers;
  auto it = std::find(ws.begin(), ws.end(), w);
  // Swap-with-last removal, since the order of watchers does not matter; a waiter not in the list
  // is ignored.
  if (it != ws.end()) {
    *it = std::move(ws.back());
    ws.pop_back();
  }
}

}  // namespace qm::runtime
