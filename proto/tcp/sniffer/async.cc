// Asynchronous processing of connections: a small fixed set of workers,
// each serving the connections whose keys pick it. A worker takes segments
// in batches from one queue and keeps every one of its connections' flush
// timers in one heap, so a segment costs neither a thread of its own nor a
// wake-up, and the thread count stays the same under any number of
// connections.
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "log/log.h"
#include "proto/tcp/sniffer/reassembly.h"
#include "runtime/clock.h"
#include "runtime/fault.h"
#include "runtime/select.h"
#include "runtime/task.h"

namespace qm::proto::tcp::sniffer {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr runtime::Duration kFirstWait = milliseconds(200);
constexpr runtime::Duration kForceAfter = seconds(5);

// Items a worker takes from its queue at once.
constexpr size_t kWorkerBatch = 64;
constexpr unsigned kMaxWorkers = 4;

// A segment for a connection, or (empty) the request to finish it.
struct asyncItem {
  std::shared_ptr<tcpConnection> conn;
  std::optional<TcpPacket> packet;
};

}  // namespace

class asyncWorker {
 public:
  asyncWorker() : queue_(runtime::MakeChan<asyncItem>(kPktChanCapacity)) {
    runtime::Go("tcpConnection", [this] { run(); });
  }

  // Blocks while the queue is full.
  void put(asyncItem item) { queue_->Send(std::move(item)); }

  // After a step of `c`: (re)arms its flush timer when a wait is armed.
  void armed(tcpConnection& c, const std::shared_ptr<tcpConnection>& self) {
    if (c.finished_ || c.wait_ == runtime::Duration::zero()) return;
    c.due_ = runtime::detail::SteadyAfter(runtime::GetClock().Steady(), c.wait_);
    if (c.due_ < c.queuedDue_) push(c.due_, self);
  }

  // `c` is finished: its timers go.
  void forget(const tcpConnection& c) {
    if (std::erase_if(timers_, [&](const timer& t) { return t.conn.get() == &c; }) > 0) {
      std::make_heap(timers_.begin(), timers_.end(), later);
    }
  }

 private:
  struct timer {
    runtime::SteadyTime at;
    std::shared_ptr<tcpConnection> conn;
  };
  static bool later(const timer& a, const timer& b) { return a.at > b.at; }

  void push(runtime::SteadyTime at, std::shared_ptr<tcpConnection> c) {
    c->queuedDue_ = at;
    timers_.push_back(timer{at, std::move(c)});
    std::push_heap(timers_.begin(), timers_.end(), later);
  }
  timer pop() {
    std::pop_heap(timers_.begin(), timers_.end(), later);
    timer t = std::move(timers_.back());
    timers_.pop_back();
    return t;
  }

  // Drops stale entries from the top and moves entries of connections
  // whose wait restarted, so the top is the next flush due (or none).
  void settle() {
    while (!timers_.empty()) {
      const timer& top = timers_.front();
      tcpConnection& c = *top.conn;
      if (c.finished_ || c.queuedDue_ != top.at || c.wait_ == runtime::Duration::zero()) {
        if (c.queuedDue_ == top.at) c.queuedDue_ = runtime::SteadyTime::max();
        pop();
        continue;
      }
      if (c.due_ <= top.at) return;
      timer t = pop();
      push(c.due_, std::move(t.conn));
    }
  }

  void runDue() {
    for (;;) {
      settle();
      if (timers_.empty()) return;
      if (timers_.front().at > runtime::GetClock().Steady()) return;
      timer t = pop();
      tcpConnection& c = *t.conn;
      c.queuedDue_ = runtime::SteadyTime::max();
      step(c, [&] { c.asyncTimeout(); });
      armed(c, t.conn);
    }
  }

  template <class F>
  void step(tcpConnection& c, F&& f) {
    try {
      f();
    } catch (...) {
      c.asyncFault(std::current_exception());
    }
  }

  void handle(asyncItem& item) {
    tcpConnection& c = *item.conn;
    if (c.finished_) return;  // ended by a fault: the rest is dropped
    if (!item.packet) {
      c.finish(false, c.stopped_);
      return;
    }
    step(c, [&] { c.asyncPacket(*item.packet); });
    armed(c, item.conn);
  }

  void run() {
    std::vector<asyncItem> batch;
    batch.reserve(kWorkerBatch);
    for (;;) {
      settle();
      if (timers_.empty()) {
        queue_->RecvBatch(batch, kWorkerBatch);
      } else {
        runtime::Select sel;
        sel.Recv(queue_, [&](std::optional<asyncItem> v) {
          if (v) batch.push_back(std::move(*v));
        });
        sel.Deadline(timers_.front().at);
        sel.Wait();
        while (batch.size() < kWorkerBatch) {
          std::optional<asyncItem> v = queue_->TryRecv();
          if (!v) break;
          batch.push_back(std::move(*v));
        }
      }
      for (asyncItem& item : batch) handle(item);
      batch.clear();
      runDue();
    }
  }

  std::shared_ptr<runtime::Chan<asyncItem>> queue_;
  std::vector<timer> timers_;  // a min-heap on `at`
};

namespace {

// The workers live as long as the process: connections of every capture
// share them, and a capture's end never waits for one to stop.
asyncWorker& workerFor(tcpConnectionKey key) {
  static const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
  static asyncWorker* const workers = new asyncWorker[count];
  return workers[key % count];
}

}  // namespace

void connectionOwner::asyncConnStarted() {
  std::lock_guard lk(idleMu_);
  activeAsyncConns.fetch_add(1);
}

void connectionOwner::asyncConnEnded() {
  std::lock_guard lk(idleMu_);
  if (activeAsyncConns.fetch_sub(1) == 1) idle_.Close();
}

runtime::Done connectionOwner::AsyncIdle() {
  std::lock_guard lk(idleMu_);
  if (idle_.IsClosed()) idle_ = runtime::Done();
  if (activeAsyncConns.load() == 0) idle_.Close();
  return idle_;
}

void tcpConnection::setAsyncMode(std::shared_ptr<connectionOwner> owner) {
  syncStatus.store(connAsync);
  owner->asyncConnStarted();
  owner_ = std::move(owner);
  worker_ = &workerFor(key);
}

bool tcpConnection::enqueue(const TcpPacket& packet) {
  if (syncStatus.load() == connClosed) return false;
  worker_->put(asyncItem{shared_from_this(), packet.Saved ? packet : packet.Clone()});
  return true;
}

void tcpConnection::askToFinish() { worker_->put(asyncItem{shared_from_this(), std::nullopt}); }

void tcpConnection::asyncStop() {
  uint32_t expected = connAsync;
  if (syncStatus.compare_exchange_strong(expected, connAsyncStopped)) dropBuffers();
  owner_->connStopped(*this);
  stopped_ = true;
  wait_ = runtime::Duration::zero();
}

void tcpConnection::asyncPacket(const TcpPacket& pkt) {
  if (stopped_) return;
  const pushResult r = pushPacket(pkt);
  if (r.stop) {
    asyncStop();
  } else if (!r.pending) {
    wait_ = runtime::Duration::zero();
    dir_ = pkt.IsRequest;
    more_ = false;
  } else if (wait_ == runtime::Duration::zero() || pkt.IsRequest != dir_) {
    // Pending from now on, or pending the other way: a new first wait.
    wait_ = kFirstWait;
    dir_ = pkt.IsRequest;
    more_ = false;
  } else {
    more_ = true;
  }
}

void tcpConnection::asyncTimeout() {
  if (!more_ && wait_ <= kForceAfter) {
    wait_ *= 2;
  } else {
    switch (sendPartialPayload(dir_, wait_ > kForceAfter, true)) {
      case partialSendFail:
        wait_ *= 2;
        break;
      case partialSendSent:
        wait_ = kFirstWait;
        break;
      case partialSendCleared:
        wait_ = runtime::Duration::zero();
        break;
    }
  }
  more_ = false;
}

void tcpConnection::asyncFault(std::exception_ptr e) {
  auto [what, stack] = runtime::ReportFault(e);
  log::Warnln("Recovered from panic:", owner_->ownerDevice(), what, stack);
  finish(true, stopped_);
}

void tcpConnection::finish(bool faulted, bool stopped) {
  if (faulted) {
    try {
      owner_->connFaulted(*this);
    } catch (...) {
    }
  }
  try {
    if (!stopped) pushFIN(finTime::lastSegment, finScope::both);
    handler_->OnClear();
    processingResponse = false;
  } catch (...) {
    // Nothing more can be done for this connection.
  }
  finished_ = true;
  wait_ = runtime::Duration::zero();
  worker_->forget(*this);
  release();
  std::shared_ptr<connectionOwner> owner = std::move(owner_);
  syncStatus.store(connClosed);
  owner->asyncConnEnded();
}

}  // namespace qm::proto::tcp::sniffer
