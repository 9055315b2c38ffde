// TicketChan<T>: a bounded queue from any number of sending tasks to one
// receiving task at a time, with no lock on the steady path.
//
// A send takes numbered tickets (one atomic step on a shared counter), puts
// its values into the ring slots those tickets name and marks each slot
// full; the receiver takes the slots in ticket order. So values leave in the
// order their tickets were given, across senders too, as they would from
// one locked queue: a connection whose handling moves from one task to
// another keeps its events in order. The bound is exact: at most Cap()
// values are in the queue. A send that finds it full spins briefly, then
// waits (counted as a channel wait) until the receiver has freed an eighth
// of it or run dry, so that a receiver draining a full queue pays one
// wake-up per eighth rather than one per batch.
//
// A receiver that finds the queue dry lingers up to kBatchNap for a fuller
// batch (less when the senders' pace fills the queue sooner), then sleeps.
// Senders look at the receiver's state after each send and wake it only
// from its sleep, or from its linger once three quarters of the queue are
// filled (a sender that outruns the linger still finds room while the
// receiver wakes); so a busy receiver never sleeps and a busy sender pays
// no wake-up. On one processor the receiver cannot run while a sender does,
// so a linger there is not a wait for the senders' pace but for their
// pause: once a sender calls Flush (it has nothing more for now), a linger
// there lasts up to the constructor's `soloLinger` and ends at the next
// Flush, besides the fill and the close; every wake-up then carries a whole
// burst.
//
// Close keeps what was sent receivable; a send after it (or waiting at it)
// discards its values and reports so, never a fault. A send either takes its
// tickets before the close and is delivered, or after and is discarded.
//
// Unlike Chan there is no unbuffered mode and no Select: it carries the hot
// streams that one consumer drains in batches (the query events).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "runtime/done.h"
#include "runtime/fault.h"
#include "runtime/lane.h"
#include "runtime/procs.h"

namespace qm::runtime {

template <class T>
class TicketChan {
 public:
  // `capacity` must be at least 1.
  explicit TicketChan(size_t capacity,
                      std::chrono::microseconds soloLinger = detail::SoloPause::kLongest)
      : cap_(capacity),
        // Two slots at least: with one, "holds ticket q" and "waits for
        // q + 1" would be the same mark.
        mask_(std::bit_ceil(std::max<size_t>(capacity, 2)) - 1),
        exact_(mask_ + 1 == capacity),
        slots_(new Slot[mask_ + 1]),
        wakeAt_(std::max<size_t>(capacity - capacity / 4, 1)),
        roomAt_(std::max<size_t>(capacity / 8, 1)),
        pause_(soloLinger) {
    if (capacity == 0) Panic("TicketChan needs a capacity of at least 1");
    for (uint64_t i = 0; i <= mask_; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
  }
  TicketChan(const TicketChan&) = delete;
  TicketChan& operator=(const TicketChan&) = delete;
  ~TicketChan() {
    const uint64_t end = sent_.load() & ~kClosed;
    for (uint64_t pos = head_; pos < end; ++pos) slots_[pos & mask_].get()->~T();
  }

  // Blocks while the queue is full; false (value discarded) when it is or
  // becomes closed.
  bool Send(T v) { return SendAll(std::span<T>(&v, 1)) == 1; }

  // Never waits: false when the queue is full or closed.
  bool TrySend(T v) {
    uint64_t first = 0;
    size_t k = 0;
    if (!reserve(1, first, k) || k == 0) return false;
    publish(first, std::span<T>(&v, 1));
    return true;
  }

  // Sends the values in order (moving from them), waiting whenever the queue
  // is full. Returns how many were sent: fewer only when the queue is or
  // becomes closed (the rest are discarded).
  size_t SendAll(std::span<T> vs) {
    size_t i = 0;
    int spins = 0;
    while (i < vs.size()) {
      uint64_t first = 0;
      size_t k = 0;
      if (!reserve(vs.size() - i, first, k)) break;
      if (k == 0) {
        // A receiver at work frees room soon: spin a little before the
        // sleep, whose wake-up costs the receiver more than the spin.
        if (++spins <= kRoomSpins && bell_.Get() == Doorbell::kRunning && Processors() > 1) {
          relax();
          continue;
        }
        spins = 0;
        if (!waitForRoom()) break;
        continue;
      }
      spins = 0;
      publish(first, vs.subspan(i, k));
      i += k;
    }
    return i;
  }

  // Blocks for a value; empty once the queue is closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    recv([&](T&& v) { out.emplace(std::move(v)); }, 1, true);
    return out;
  }

  // A value if one is ready now; empty otherwise (also when closed).
  std::optional<T> TryRecv() {
    std::optional<T> out;
    recv([&](T&& v) { out.emplace(std::move(v)); }, 1, false);
    return out;
  }

  // Blocks for the first value (lingering, then sleeping, as above), then
  // appends whatever else is ready, up to `max` in all. Returns how many
  // were appended: 0 only when the queue is closed and drained (or max is 0).
  size_t RecvBatch(std::vector<T>& out, size_t max) {
    return recv([&](T&& v) { out.push_back(std::move(v)); }, max, true);
  }

  // RecvBatch that runs `beforeIdle` once the queue is found dry, before the
  // receiver lingers or sleeps: a receiver that holds values for its own
  // readers hands them on then. What came meanwhile is taken at once.
  template <class F>
  size_t RecvBatch(std::vector<T>& out, size_t max, F&& beforeIdle) {
    return recv([&](T&& v) { out.push_back(std::move(v)); }, max, true, beforeIdle);
  }

  // Appends whatever is ready now, up to `max`; never waits.
  size_t TryRecvBatch(std::vector<T>& out, size_t max) {
    return recv([&](T&& v) { out.push_back(std::move(v)); }, max, false);
  }

  // A sender has nothing more to send for now: on one processor a
  // lingering receiver takes what is queued (detail::SoloPause). Elsewhere
  // it does nothing.
  void Flush() {
    if (!pause_.Flush()) return;
    const Doorbell::State st = bell_.Get();
    if (st == Doorbell::kLingering && Len() > 0) bell_.Wake(st);
  }

  // Idempotent. Values sent before stay receivable; waiting senders give up.
  void Close() {
    sent_.fetch_or(kClosed);
    bell_.Nudge();
    { std::lock_guard lk(roomMu_); }
    roomCv_.notify_all();
  }

  bool Closed() const { return (sent_.load() & kClosed) != 0; }
  // Values sent and not yet received (a send in progress counts).
  size_t Len() const {
    const uint64_t taken = taken_.load();
    return (sent_.load() & ~kClosed) - taken;
  }
  size_t Cap() const { return cap_; }
  // Senders waiting for room, and whether the receiver sleeps (tests).
  size_t BlockedSenders() const { return static_cast<size_t>(roomWaiters_.load()); }
  size_t BlockedReceivers() const { return bell_.Get() == Doorbell::kSleeping ? 1 : 0; }
  // Whether the receiver lingers for a fuller batch now (tests).
  bool Lingering() const { return bell_.Get() == Doorbell::kLingering; }

 private:
  // How long a receiver that found the queue dry lingers before it sleeps.
  // Real time: a cost knob, not a timer of the agent.
  static constexpr std::chrono::microseconds kBatchNap{500};
  // The shortest linger: senders that fill three quarters of the queue
  // within it wake the receiver at every batch anyway.
  static constexpr std::chrono::microseconds kShortestNap{20};
  static constexpr uint64_t kClosed = uint64_t{1} << 63;
  // Looks this often at a full queue before a send sleeps for room, and at
  // a slot whose ticket is given out before the receiver sleeps for it;
  // not at all on one processor, where the other side cannot run meanwhile.
  static constexpr int kSpins = 64;
  static constexpr int kRoomSpins = 512;

  // A value's place, used by the tickets q, q + ring size, ...: `seq` is q
  // while the slot waits for ticket q's value and q + 1 while it holds it.
  // A slot is a power of two in size (up to a cache line), so none
  // straddles two lines.
  struct alignas(std::min<size_t>(64, std::bit_ceil(sizeof(uint64_t) + sizeof(T)))) Slot {
    std::atomic<uint64_t> seq{0};
    alignas(T) unsigned char mem[sizeof(T)];
    T* get() { return std::launder(reinterpret_cast<T*>(mem)); }
  };

  // Takes up to `want` tickets from `first` on: k of them, 0 when the queue
  // is full. False when it is closed. The room is read off the slots the
  // tickets name (the receiver frees them in order, so the last one free
  // means all are), which are the lines the send writes anyway; a bound
  // below the ring's size also reads the receiver's count.
  bool reserve(size_t want, uint64_t& first, size_t& k) {
    uint64_t s = sent_.load(std::memory_order_relaxed);
    for (;;) {
      if ((s & kClosed) != 0) return false;
      size_t n = std::min(want, cap_);
      if (!exact_) {
        const uint64_t taken = taken_.load();
        if (taken > s) {  // s is stale: newer tickets were already received
          s = sent_.load(std::memory_order_relaxed);
          continue;
        }
        n = static_cast<size_t>(std::min<uint64_t>(n, cap_ - (s - taken)));
        if (n == 0) {
          k = 0;
          return true;
        }
      }
      if (n > 1 && distance(s + n - 1) != 0) n = 1;
      const int64_t d = distance(s);
      if (d < 0) {  // the slot still holds a value of the ring's last round
        k = 0;
        return true;
      }
      if (d > 0) {  // s is stale
        s = sent_.load(std::memory_order_relaxed);
        continue;
      }
      if (sent_.compare_exchange_weak(s, s + n, std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
        first = s;
        k = n;
        return true;
      }
      relax();  // another sender won the ticket: let the line settle
    }
  }

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  // How far the slot of ticket q is from waiting for it: 0 it waits, below
  // 0 it is not free yet, above 0 the ticket was already given out.
  int64_t distance(uint64_t q) const {
    return static_cast<int64_t>(slots_[q & mask_].seq.load(std::memory_order_acquire) - q);
  }

  // Fills the slots of the tickets from `first` on and wakes the receiver
  // if it must be.
  void publish(uint64_t first, std::span<T> vs) {
    for (size_t i = 0; i < vs.size(); ++i) {
      Slot& sl = slots_[(first + i) & mask_];
      ::new (static_cast<void*>(sl.mem)) T(std::move(vs[i]));
      sl.seq.store(first + i + 1, std::memory_order_release);
    }
    // One read-modify-write of the receiver's state for the whole run, not
    // a fence per slot: the doorbell's Look, which orders these release
    // stores before the receiver's next look at the slots.
    const Doorbell::State st = bell_.Look();
    if (st == Doorbell::kRunning) return;
    const uint64_t end = first + vs.size();
    const uint64_t taken = taken_.load(std::memory_order_relaxed);
    if (st == Doorbell::kSleeping || (taken < end && end - taken >= wakeAt_)) bell_.Wake(st);
  }

  // Waits until the queue has room or is closed (false).
  bool waitForRoom() {
    const auto t0 = std::chrono::steady_clock::now();
    bool open = true;
    {
      std::unique_lock lk(roomMu_);
      roomWaiters_.fetch_add(1);
      bell_.Nudge();  // a full queue ends the receiver's linger
      for (;;) {
        const uint64_t taken = taken_.load();  // before sent_: taken <= s
        const uint64_t s = sent_.load();
        if ((s & kClosed) != 0) {
          open = false;
          break;
        }
        if ((s & ~kClosed) - taken <= cap_ - roomAt_) {
          if (roomWaiters_.load() > 1) roomCv_.notify_one();
          break;
        }
        roomCv_.wait(lk);
      }
      roomWaiters_.fetch_sub(1);
    }
    detail::RecordChanWait(std::chrono::steady_clock::now() - t0);
    return open;
  }

  // Receives up to `max` values into `put`, waiting for the first when
  // `block` is set. Receivers take turns.
  template <class Put, class Hook = detail::NoHook>
  size_t recv(Put&& put, size_t max, bool block, Hook&& beforeIdle = {}) {
    if (max == 0) return 0;
    // A receive that must not wait leaves the queue to a receiver at work.
    std::unique_lock lk(recvMu_, std::defer_lock);
    if (block) {
      lk.lock();
    } else if (!lk.try_lock()) {
      return 0;
    }
    if (size_t n = take(put, max); n > 0 || !block) return n;
    std::chrono::nanoseconds lingered{0};
    const bool one = Processors() == 1;
    // Once the senders flush, their pause ends a linger (see Flush).
    const bool solo = pause_.Solo();
    const std::chrono::nanoseconds most = solo ? pause_.Longest() : kBatchNap;
    bool paused = false;
    for (int spins = 0;; ++spins) {
      if (drained()) return 0;
      if ((sent_.load() & ~kClosed) == head_) {
        if (!std::exchange(paused, true)) {
          beforeIdle();
          if (size_t n = take(put, max); n > 0) return n;
        }
        // Dry: linger for a fuller batch, up to kBatchNap in all (a short
        // linger is taken again; on one processor one linger of the
        // senders' pause), then sleep.
        if (lingered < most) {
          lingered += solo ? most : nap_;
          idle(Doorbell::kLingering, solo);
        } else {
          idle(Doorbell::kSleeping);
        }
      } else if (spins < kSpins && !one) {
        relax();  // the next value's sender is between its ticket and its slot
      } else {
        idle(Doorbell::kSleeping);  // it was preempted there: its slot wakes us
        spins = 0;
      }
      if (size_t n = take(put, max); n > 0) return n;
    }
  }

  template <class Put>
  size_t take(Put& put, size_t max) {
    size_t n = 0;
    for (; n < max; ++n) {
      Slot& sl = slots_[head_ & mask_];
      if (sl.seq.load(std::memory_order_acquire) != head_ + 1) break;
      T* v = sl.get();
      put(std::move(*v));
      v->~T();
      sl.seq.store(head_ + mask_ + 1, std::memory_order_release);
      ++head_;
    }
    if (n == 0) return 0;
    // Sequentially consistent with a waiting sender's count of itself:
    // either it sees this room or the load below sees it waiting. Waiting
    // senders are woken once an eighth of the queue is free (or it is
    // dry), not for every batch: the wake is the receiver's dearest step.
    taken_.store(head_);
    if (roomWaiters_.load() > 0 && (sent_.load() & ~kClosed) - head_ <= cap_ - roomAt_) {
      { std::lock_guard lk(roomMu_); }
      roomCv_.notify_one();  // it wakes the next: the receiver pays one wake-up
    }
    return n;
  }

  // Closed, and every ticket given out has been received.
  bool drained() const {
    const uint64_t s = sent_.load();
    return (s & kClosed) != 0 && (s & ~kClosed) == head_;
  }

  bool ready(Doorbell::State how) const {
    if (how == Doorbell::kSleeping) return slots_[head_ & mask_].seq.load() == head_ + 1;
    return (sent_.load() & ~kClosed) - head_ >= wakeAt_;
  }

  // Announces the linger or the sleep, looks once more, then waits for a
  // sender (or the close, or the linger's end).
  void idle(Doorbell::State how, bool solo = false) {
    bell_.Set(how);
    if (ready(how) || drained()) {
      bell_.Set(Doorbell::kRunning);
      return;
    }
    if (how == Doorbell::kLingering && solo) {
      bell_.SleepFor(pause_.Longest());  // a sender's Flush ends it
    } else if (how == Doorbell::kLingering) {
      // A linger that senders had to cut short was too long for their
      // pace: the next is half as long; one that ran out with less than a
      // quarter of the queue filled grows back. So the receiver wakes by
      // itself, not by a sender's wake-up.
      if (bell_.SleepFor(nap_)) {
        nap_ = std::max(nap_ / 2, std::chrono::nanoseconds(kShortestNap));
      } else if ((sent_.load() & ~kClosed) - head_ < cap_ / 4) {
        nap_ = std::min(nap_ + nap_ / 4, std::chrono::nanoseconds(kBatchNap));
      }
    } else {
      const auto t0 = std::chrono::steady_clock::now();
      bell_.Sleep();
      detail::RecordChanWait(std::chrono::steady_clock::now() - t0);
    }
    bell_.Set(Doorbell::kRunning);
  }

  // Read-only after construction.
  const size_t cap_;
  const uint64_t mask_;  // the ring's size - 1
  const bool exact_;     // the bound is the ring's size
  const std::unique_ptr<Slot[]> slots_;
  const uint64_t wakeAt_;  // fill that ends the receiver's linger
  const uint64_t roomAt_;  // room that ends a sender's wait
  // Tickets given out, and the closed bit: the senders' line.
  alignas(64) std::atomic<uint64_t> sent_{0};
  // The receiver's state, read by every send, written when it idles; its
  // sleep and wake-up.
  alignas(64) Doorbell bell_;
  // The receiver's: values received (published once per batch for the
  // senders that wait for room) and its own place.
  alignas(64) std::atomic<uint64_t> taken_{0};
  uint64_t head_ = 0;
  std::chrono::nanoseconds nap_ = kBatchNap;  // the next linger
  std::atomic<int> roomWaiters_{0};
  detail::SoloPause pause_;
  std::mutex recvMu_;
  // Senders waiting for room.
  std::mutex roomMu_;
  std::condition_variable roomCv_;
};

template <class T>
std::shared_ptr<TicketChan<T>> MakeTicketChan(size_t capacity) {
  return std::make_shared<TicketChan<T>>(capacity);
}

}  // namespace qm::runtime
