// Asynchronous processing of connections: a small fixed set of workers,
// each serving the connections whose keys pick it, so the thread count stays
// the same under any number of connections.
//
// Every task that queues segments (a capture task) has a lane of its own to
// each worker: a ring of descriptors and a ring of payload bytes, one
// producer and one consumer, no lock. The segment's payload is copied into
// the byte ring and its space is reused once the worker has shown it to the
// reassembly, which keeps copies of whatever stays buffered, as it does for
// the capture's own buffer (a payload of 16 KiB or more travels as a
// clone). A worker that ran dry lingers a little for a fuller batch, looking
// at its lanes now and then, before it sleeps, and a producer wakes it only
// from its sleep; so in steady state a segment costs no allocation, no lock
// and no wake-up. A producer that found its lane full sleeps until the worker
// has emptied half of it. Each worker keeps every one of its connections'
// flush timers in one heap and arms one wake on the clock for the earliest.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "proto/tcp/sniffer/reassembly/reassembly.h"
#include "runtime/clock.h"
#include "runtime/done.h"
#include "runtime/fault.h"
#include "runtime/lane.h"
#include "runtime/task.h"

namespace qm::proto::tcp::sniffer {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr runtime::Duration kFirstWait = milliseconds(200);
constexpr runtime::Duration kForceAfter = seconds(5);

// Items a worker takes from one lane at once (a lingering worker with that
// many ready takes them at once).
constexpr uint64_t kWorkerBatch = 64;
constexpr unsigned kMaxWorkers = 4;
// How long a worker that ran dry waits for a fuller batch (real time), and
// how often it looks at its lanes meanwhile.
constexpr std::chrono::microseconds kLinger{500};
constexpr std::chrono::microseconds kLingerStep{50};

// A lane's rings (powers of two). A payload of kLaneCopyMax bytes or more
// travels as a clone instead: its copy costs more than the allocation, and
// the reassembly keeps a clone it holds without a second copy, where a
// held copy from the ring would be copied again.
constexpr uint64_t kLaneSlots = kPktChanCapacity;
constexpr uint64_t kLaneBytes = 512 << 10;
constexpr uint64_t kLaneCopyMax = 16 << 10;
constexpr size_t kMaxLanes = 1024;

static_assert((kLaneSlots & (kLaneSlots - 1)) == 0 && (kLaneBytes & (kLaneBytes - 1)) == 0);

}  // namespace

// One producing task's queue to one worker.
struct asyncLane {
  // A segment for a connection, or (finish) the request to finish it. Only
  // a finish slot carries a reference to its connection: the sniffer's
  // table keeps a connection alive until it closes it, and its close queues
  // the finish slot behind every segment it queued, so a segment costs no
  // reference count change on either task.
  struct slot {
    tcpConnection* conn = nullptr;
    std::shared_ptr<tcpConnection> ref;
    TcpPacket packet;
    uint64_t bytesEnd = 0;  // the byte ring's tail after this slot's payload
    bool finish = false;
  };

  asyncLane() : slots(new slot[kLaneSlots]), bytes(new char[kLaneBytes]) {}

  // For the producer: whether a slot at `t` and bytes up to `end` are
  // free. It reads the worker's side only when what it saw last is not
  // enough, so the two tasks do not share that line per segment.
  bool fits(uint64_t t, uint64_t end) {
    if (t - headSeen < kLaneSlots && end - bytesHeadSeen <= kLaneBytes) return true;
    headSeen = head.load();
    bytesHeadSeen = bytesHead.load();
    return t - headSeen < kLaneSlots && end - bytesHeadSeen <= kLaneBytes;
  }

  const std::unique_ptr<slot[]> slots;
  const std::unique_ptr<char[]> bytes;  // left untouched until used
  std::atomic<bool> owned{false};       // a task queues through this lane

  // The producer's side: slots and bytes published, the bytes it has
  // taken, and its wait for room.
  alignas(64) std::atomic<uint64_t> tail{0};
  uint64_t bytesTail = 0;
  uint64_t headSeen = 0;
  uint64_t bytesHeadSeen = 0;
  runtime::RoomWait room;
  // The worker's side: slots and bytes it is done with.
  alignas(64) std::atomic<uint64_t> head{0};
  std::atomic<uint64_t> bytesHead{0};
};

namespace {

// The lanes of the calling task, by worker; given back when the task's
// thread ends, for the next task to take over.
struct taskLanes {
  asyncLane* lanes[kMaxWorkers] = {};
  ~taskLanes() {
    for (asyncLane* l : lanes) {
      if (l != nullptr) l->owned.store(false, std::memory_order_release);
    }
  }
};
thread_local taskLanes myLanes;

}  // namespace

class asyncWorker {
 public:
  asyncWorker() : lanes_(new std::atomic<asyncLane*>[kMaxLanes]) {}

  void start(unsigned index) {
    index_ = index;
    runtime::Go("tcpConnection", [this] { run(); });
  }

  // Queues a segment of `conn` (none: the request to finish it). Blocks
  // while the lane is full.
  void put(tcpConnection& conn, const TcpPacket* packet) {
    asyncLane& lane = myLane();
    const uint64_t t = lane.tail.load(std::memory_order_relaxed);
    bool copy = false;
    uint64_t start = lane.bytesTail;
    uint64_t end = start;
    if (packet != nullptr && !packet->Saved && !packet->Payload.empty() &&
        packet->Payload.size() < kLaneCopyMax) {
      copy = true;
      const uint64_t pos = start & (kLaneBytes - 1);
      if (packet->Payload.size() > kLaneBytes - pos) start += kLaneBytes - pos;  // wrap
      end = start + packet->Payload.size();
    }
    if (!lane.fits(t, end)) waitForRoom(lane, t, end);

    asyncLane::slot& s = lane.slots[t & (kLaneSlots - 1)];
    s.conn = &conn;
    s.finish = packet == nullptr;
    if (packet == nullptr) {
      s.ref = conn.shared_from_this();
    } else if (copy) {
      char* at = &lane.bytes[start & (kLaneBytes - 1)];
      std::memcpy(at, packet->Payload.data(), packet->Payload.size());
      s.packet = *packet;
      s.packet.storage.reset();
      s.packet.Payload = std::string_view(at, packet->Payload.size());
    } else {
      s.packet = packet->Saved ? *packet : packet->Clone();
    }
    s.bytesEnd = end;
    lane.bytesTail = end;
    lane.tail.store(t + 1);
    // Wakes a sleeping worker; a lingering one looks for itself.
    bell_.Ring();
  }

  // After a step of `c`: (re)arms its flush timer when a wait is armed.
  void armed(tcpConnection& c) {
    if (c.finished_ || c.wait_ == runtime::Duration::zero()) return;
    c.due_ = runtime::detail::SteadyAfter(runtime::GetClock().Steady(), c.wait_);
    if (c.due_ < c.queuedDue_) push(c.due_, c.shared_from_this());
  }

  // `c` is finished: its timers go.
  void forget(const tcpConnection& c) {
    if (std::erase_if(timers_, [&](const timer& t) { return t.conn.get() == &c; }) > 0) {
      std::make_heap(timers_.begin(), timers_.end(), later);
    }
    // No wake stays armed on a clock once nothing is due: a test's clock
    // may go once its connections are finished.
    if (timers_.empty()) bell_.CancelWake();
  }

 private:
  struct timer {
    runtime::SteadyTime at;
    std::shared_ptr<tcpConnection> conn;
  };
  static bool later(const timer& a, const timer& b) { return a.at > b.at; }

  asyncLane& myLane() {
    asyncLane*& mine = myLanes.lanes[index_];
    if (mine == nullptr) mine = &claimLane();
    return *mine;
  }

  // A lane whose task has ended, or a new one; once per task and worker.
  asyncLane& claimLane() {
    std::lock_guard lk(lanesMu_);
    const size_t n = laneCount_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
      asyncLane* l = lanes_[i].load(std::memory_order_relaxed);
      bool owned = false;
      if (l->owned.compare_exchange_strong(owned, true, std::memory_order_acquire)) return *l;
    }
    if (n == kMaxLanes) runtime::Panic("too many tasks queue segments for asynchronous processing");
    auto* l = new asyncLane();  // lives as long as the worker
    l->owned.store(true, std::memory_order_relaxed);
    lanes_[n].store(l, std::memory_order_release);
    laneCount_.store(n + 1, std::memory_order_release);
    return *l;
  }

  void waitForRoom(asyncLane& lane, uint64_t t, uint64_t end) {
    lane.room.Wait([&] { return lane.fits(t, end); }, [this] { bell_.Nudge(); });
  }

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
      armed(c);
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

  void handle(asyncLane::slot& s) {
    tcpConnection& c = *s.conn;
    if (c.finished_) return;  // ended by a fault: the rest is dropped
    if (s.finish) {
      c.finish(false, c.stopped_);
      return;
    }
    step(c, [&] { c.asyncPacket(s.packet); });
    armed(c);
  }

  // Processes up to a batch of one lane and gives its room back.
  uint64_t drain(asyncLane& lane) {
    uint64_t h = lane.head.load(std::memory_order_relaxed);
    const uint64_t t = lane.tail.load(std::memory_order_acquire);
    if (h == t) return 0;
    const uint64_t stop = std::min(t, h + kWorkerBatch);
    const uint64_t n = stop - h;
    uint64_t bytesEnd = 0;
    for (; h < stop; ++h) {
      asyncLane::slot& s = lane.slots[h & (kLaneSlots - 1)];
      handle(s);
      s.packet.storage.reset();
      s.ref.reset();  // a finish slot's: may be the connection's last
      bytesEnd = s.bytesEnd;
    }
    lane.bytesHead.store(bytesEnd);
    lane.head.store(h);
    // A producer waiting for room is woken once half the lane's slots are
    // free: woken at every batch, it refilled one batch and waited again.
    lane.room.Free([&] { return lane.tail.load() - h <= kLaneSlots / 2; });
    return n;
  }

  uint64_t drainAll() {
    uint64_t n = 0;
    const size_t lanes = laneCount_.load(std::memory_order_acquire);
    for (size_t i = 0; i < lanes; ++i) n += drain(*lanes_[i].load(std::memory_order_acquire));
    return n;
  }

  bool ready(uint64_t fill) {
    const size_t lanes = laneCount_.load(std::memory_order_acquire);
    for (size_t i = 0; i < lanes; ++i) {
      const asyncLane& l = *lanes_[i].load(std::memory_order_acquire);
      if (l.tail.load() - l.head.load(std::memory_order_relaxed) >= fill) return true;
    }
    return false;
  }

  bool due() const {
    return !timers_.empty() && timers_.front().at <= runtime::GetClock().Steady();
  }

  // One wake on the clock for the earliest flush, kept while it stays the
  // earliest.
  void armDeadline() {
    if (timers_.empty()) {
      bell_.CancelWake();
    } else {
      bell_.WakeAt(timers_.front().at);
    }
  }

  // Lingers (up to kLinger, until a batch is ready or a flush is due) or
  // sleeps until a producer or a due flush wakes it.
  void idle(runtime::Doorbell::State how) {
    settle();
    armDeadline();
    bell_.Set(how);
    // A flush that fell due since the timers were last run counts as work,
    // as a ready lane does: the wake-up armed for it is not relied on, and
    // a clock that only moves when told (a test's) gives none for a time it
    // has already passed.
    if (ready(how == runtime::Doorbell::kSleeping ? 1 : kWorkerBatch) || due()) {
      bell_.Set(runtime::Doorbell::kRunning);
      return;
    }
    if (how == runtime::Doorbell::kLingering) {
      // It looks at its lanes every step rather than being woken: with a
      // fast stream nearly every linger ended by its producer's wake, a
      // system call on the capture task each time.
      runtime::Linger(kLinger, kLingerStep, [this] { return ready(kWorkerBatch) || due(); });
    } else {
      bell_.Sleep();
    }
    bell_.Set(runtime::Doorbell::kRunning);
  }

  void run() {
    // A worker that ran dry lingers once more before it sleeps: one that
    // caught up with a steady stream would otherwise fall asleep between two
    // segments and cost their producer a wake.
    bool lingeredDry = false;
    for (;;) {
      uint64_t n = 0;
      for (;;) {
        const uint64_t k = drainAll();
        n += k;
        if (k == 0 || n >= kWorkerBatch) break;
      }
      runDue();
      if (n >= kWorkerBatch) continue;
      const bool sleep = n == 0 && lingeredDry;
      lingeredDry = n == 0;
      idle(sleep ? runtime::Doorbell::kSleeping : runtime::Doorbell::kLingering);
    }
  }

  unsigned index_ = 0;
  runtime::Doorbell bell_;  // rung by the producers, and by the earliest flush
  std::mutex lanesMu_;      // claims of lanes
  const std::unique_ptr<std::atomic<asyncLane*>[]> lanes_;
  std::atomic<size_t> laneCount_{0};
  std::vector<timer> timers_;  // a min-heap on `at`
};

namespace {

// The workers live as long as the process: connections of every capture
// share them, and a capture's end never waits for one to stop.
asyncWorker& workerFor(tcpConnectionKey key) {
  static const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
  static asyncWorker* const workers = [] {
    auto* w = new asyncWorker[count];
    for (unsigned i = 0; i < count; ++i) w[i].start(i);
    return w;
  }();
  return workers[key % count];
}

}  // namespace

void StartAsyncWorkers() { (void)workerFor(0); }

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
  worker_->put(*this, &packet);
  return true;
}

void tcpConnection::askToFinish() { worker_->put(*this, nullptr); }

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
  } else if (const bool dir = pkt.IsRequest || requestSegments() > 0;
             wait_ == runtime::Duration::zero() || dir != dir_) {
    // Pending from now on, or pending the other way: a new first wait. A
    // reply leaves the request pending when a command is still arriving.
    wait_ = kFirstWait;
    dir_ = dir;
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
