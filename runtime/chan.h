// Chan<T>: a bounded queue between tasks, with Go channel semantics.
//
// Capacity 0 is an unbuffered hand-off: Send returns only once a receiver has
// taken the value. A send on a closed channel discards the value and returns
// false; Close wakes every blocked sender (false) and receiver (empty once the
// buffer is drained).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/done.h"
#include "runtime/duration.h"
#include "runtime/lane.h"

namespace qm::runtime {

enum class SendResult { kSent, kClosed, kStopped, kTimedOut };

namespace detail {

// FIFO storage of a buffered channel: a ring that grows by doubling up to
// the channel's capacity and then never allocates again.
template <class T>
class Ring {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void push_back(T v) {
    if (n_ == slots_.size()) grow();
    slots_[(head_ + n_) & (slots_.size() - 1)].emplace(std::move(v));
    ++n_;
  }
  // Moves up to `max` of the oldest values onto the end of `out`, each
  // straight from its slot; how many.
  size_t pop_into(std::vector<T>& out, size_t max) {
    const size_t k = std::min(max, n_);
    if (k == 0) return 0;
    if (out.capacity() - out.size() < k) out.reserve(std::max(out.size() + k, 2 * out.capacity()));
    // Up to the end of the slots, then from their start: one insert each,
    // which checks the room once.
    const size_t first = std::min(k, slots_.size() - head_);
    auto move = [&](size_t from, size_t count) {
      std::optional<T>* slot = slots_.data() + from;
      out.insert(out.end(), taker{slot}, taker{slot + count});
      for (std::optional<T>* end = slot + count; slot != end; ++slot) slot->reset();
    };
    move(head_, first);
    move(0, k - first);
    head_ = (head_ + k) & (slots_.size() - 1);
    n_ -= k;
    return k;
  }
  T pop_front() {
    std::optional<T>& slot = slots_[head_];
    T v = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --n_;
    return v;
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 8 : 2 * slots_.size());
    for (size_t i = 0; i < n_; ++i)
      bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(bigger);
    head_ = 0;
  }

  // Walks filled slots giving each value to be moved from.
  struct taker {
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&&;
    std::optional<T>* slot;
    T&& operator*() const { return std::move(**slot); }
    taker& operator++() {
      ++slot;
      return *this;
    }
    taker operator++(int) { return taker{slot++}; }
    bool operator==(const taker&) const = default;
  };

  std::vector<std::optional<T>> slots_;  // size 0 or a power of two
  size_t head_ = 0;
  size_t n_ = 0;
};

}  // namespace detail

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity)
      : cap_(capacity), napEnd_(std::max<size_t>(capacity - capacity / 4, 1)) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until there is room or a receiver; false (value discarded) when the
  // channel is or becomes closed.
  bool Send(T v) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    if (FastSend(v)) return true;
    SendSlot s(std::move(v));
    Enqueue(&s);
    auto t0 = std::chrono::steady_clock::now();
    s.cv.wait(lk, [&] { return s.done; });
    detail::RecordChanWait(std::chrono::steady_clock::now() - t0);
    return s.taken;
  }

  // Send that also gives up when `stop` closes (false; value discarded).
  bool Send(T v, const Done& stop) {
    return SendUntil(std::move(v), stop, SteadyTime::max()) == SendResult::kSent;
  }

  // Send that gives up when `stop` closes or `deadline` passes on `clock`.
  // Only kSent means a receiver got (or the buffer holds) the value.
  SendResult SendUntil(T v, const Done& stop, SteadyTime deadline) {
    return SendUntil(std::move(v), stop, deadline, GetClock());
  }
  SendResult SendUntil(T v, const Done& stop, SteadyTime deadline, Clock& clock);

  // Never waits. On an unbuffered channel it succeeds only when a receiver
  // is blocked in Recv/RecvBatch.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    return FastSend(v);
  }

  // Sends the values in order (moving from them) under one lock, waiting
  // while the channel is full, as Send does for each. Returns how many were
  // sent: fewer only when the channel is or becomes closed (the rest are
  // discarded).
  size_t SendAll(std::span<T> vs) {
    std::unique_lock lk(mu_);
    size_t i = 0;
    bool wake = false;
    for (; i < vs.size() && !closed_; ++i) {
      if (FastSend(vs[i], false)) {
        wake = true;
        continue;
      }
      if (std::exchange(wake, false)) WakeWatchers();
      SendSlot s(std::move(vs[i]));
      Enqueue(&s);
      auto t0 = std::chrono::steady_clock::now();
      s.cv.wait(lk, [&] { return s.done; });
      detail::RecordChanWait(std::chrono::steady_clock::now() - t0);
      if (!s.taken) break;
    }
    if (wake) WakeWatchers();
    return i;
  }

  // TrySend of the values in order under one lock, up to the first that
  // does not fit; returns how many were sent (moved from).
  size_t TrySendAll(std::span<T> vs) {
    std::lock_guard lk(mu_);
    if (closed_) return 0;
    size_t i = 0;
    while (i < vs.size() && FastSend(vs[i], false)) ++i;
    if (i > 0) WakeWatchers();
    return i;
  }

  // Blocks for a value; empty once the channel is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lk(mu_);
    std::optional<T> out;
    if (TakeOne(out)) return out;
    if (closed_) return std::nullopt;
    RecvSlot r;
    recvq_.push_back(&r);
    auto t0 = std::chrono::steady_clock::now();
    r.cv.wait(lk, [&] { return r.done; });
    detail::RecordChanWait(std::chrono::steady_clock::now() - t0);
    return std::move(r.value);
  }

  // A value if one is ready now; empty otherwise (also when closed).
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    std::optional<T> out;
    TakeOne(out);
    return out;
  }

  // The sender has nothing more for now: on one processor, where a napping
  // receiver cannot be taking values meanwhile anyway, its nap ends and it
  // takes what is queued. From the first Flush on, the naps there last up to
  // 5 ms: the sender's pause, not the clock, ends them (detail::SoloPause).
  // Elsewhere it does nothing.
  void Flush() {
    if (!pause_.Flush()) return;
    std::lock_guard lk(mu_);
    if (napping_ == 0 || buf_.empty()) return;
    ++flushes_;
    napCv_.notify_all();
  }

  // Appends whatever is ready now, up to `max`, under one lock; never waits.
  size_t TryRecvBatch(std::vector<T>& out, size_t max) {
    std::lock_guard lk(mu_);
    return TakeMany(out, max);
  }

  // Blocks for the first value, then appends whatever else is ready, up to
  // `max` in all. Returns how many were appended: 0 only when the channel is
  // closed and drained (or max is 0).
  //
  // A receiver that finds a buffered queue dry naps up to kBatchNap before
  // it asks to be woken: a steady producer refills the queue meanwhile and
  // never pays a wake-up; only a queue three quarters full (its sender
  // still finds room while the receiver wakes) or a close cuts the nap
  // short. A receiver still dry after its nap
  // blocks, and the first value that comes wakes it at once. So a busy
  // consumer never sleeps, a busy producer never wakes anyone, and a value
  // after a quiet spell is not held back.
  size_t RecvBatch(std::vector<T>& out, size_t max) {
    return RecvBatch(out, max, detail::NoHook{});
  }

  // RecvBatch that runs `beforeBlock` (outside the lock) once the nap found
  // nothing, just before the receiver would sleep: a consumer that holds
  // work back for its own reader hands it on only when it is about to go
  // idle, not each time it catches up. What came meanwhile is taken without
  // blocking.
  template <class F>
  size_t RecvBatch(std::vector<T>& out, size_t max, F&& beforeBlock) {
    if (max == 0) return 0;
    std::unique_lock lk(mu_);
    size_t n = TakeMany(out, max);
    if (n > 0 || closed_) return n;
    if (cap_ > 0) {
      NapLocked(lk);
      n = TakeMany(out, max);
      if (n > 0 || closed_) return n;
    }
    if constexpr (!std::is_same_v<std::decay_t<F>, detail::NoHook>) {
      lk.unlock();
      beforeBlock();
      lk.lock();
      n = TakeMany(out, max);
      if (n > 0 || closed_) return n;
    }
    RecvSlot r;
    recvq_.push_back(&r);
    auto t0 = std::chrono::steady_clock::now();
    r.cv.wait(lk, [&] { return r.done; });
    detail::RecordChanWait(std::chrono::steady_clock::now() - t0);
    if (!r.value) return 0;
    out.push_back(std::move(*r.value));
    return 1 + TakeMany(out, max - 1);
  }

  // The nap of RecvBatch on its own, for a receiver that waits in a Select:
  // called right after it took a batch, it lets a steady producer refill the
  // queue without waking it. Ends early on a queue three quarters full or
  // a close; takes nothing. Does nothing on an unbuffered channel. A
  // receiver whose values are few and large (runs of counts) naps longer
  // (`most`), since a long nap holds no one up.
  void Nap(std::chrono::microseconds most = kBatchNap) {
    if (cap_ == 0) return;
    std::unique_lock lk(mu_);
    NapLocked(lk, most);
  }

  // Idempotent. Buffered values stay receivable; blocked senders get false.
  void Close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (RecvSlot* r : recvq_) {
      r->done = true;
      r->cv.notify_one();
    }
    recvq_.clear();
    if (napping_ > 0) napCv_.notify_all();
    for (SendSlot* s : sendq_) s->Finish(false);
    sendq_.clear();
    WakeWatchers();
  }

  size_t Len() const {
    std::lock_guard lk(mu_);
    return buf_.size();
  }
  size_t Cap() const { return cap_; }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Tasks blocked in a send or a receive right now (profiles, tests).
  size_t BlockedSenders() const {
    std::lock_guard lk(mu_);
    return sendq_.size();
  }
  size_t BlockedReceivers() const {
    std::lock_guard lk(mu_);
    return recvq_.size();
  }

  // For Select: takes a value into `out`, or leaves it empty when the channel
  // is closed and drained; false when neither is the case yet.
  bool PollRecv(std::optional<T>& out) {
    std::lock_guard lk(mu_);
    if (TakeOne(out)) return true;
    return closed_;
  }
  // `w` is woken whenever a value may have become ready or the channel closes.
  void AddWatcher(const std::shared_ptr<detail::Waiter>& w) {
    std::lock_guard lk(mu_);
    watchers_.push_back(w);
  }
  void RemoveWatcher(const std::shared_ptr<detail::Waiter>& w) {
    std::lock_guard lk(mu_);
    auto it = std::find(watchers_.begin(), watchers_.end(), w);
    if (it != watchers_.end()) {
      *it = std::move(watchers_.back());
      watchers_.pop_back();
    }
  }

 private:
  // How long a batch receive that found the queue dry waits before it asks
  // a sender to wake it. Real time: a cost knob, not a timer of the agent.
  static constexpr std::chrono::microseconds kBatchNap{500};
  void NapLocked(std::unique_lock<std::mutex>& lk, std::chrono::microseconds most = kBatchNap) {
    if (closed_ || buf_.size() >= napEnd_) return;
    ++napping_;
    const uint64_t flushes = flushes_;
    napCv_.wait_for(lk, pause_.Linger(most),
                    [&] { return closed_ || buf_.size() >= napEnd_ || flushes_ != flushes; });
    --napping_;
  }
  struct RecvSlot {
    std::condition_variable cv;
    std::optional<T> value;
    bool done = false;
  };
  // A blocked sender. A plain Send waits on `cv` under mu_; a stoppable one
  // waits on `waiter` so a Done or a timer can wake it too.
  struct SendSlot {
    explicit SendSlot(T v) : value(std::move(v)) {}
    void Finish(bool was_taken) {
      done = true;
      taken = was_taken;
      if (waiter) {
        waiter->Wake();
      } else {
        cv.notify_one();
      }
    }
    T value;
    std::condition_variable cv;
    std::shared_ptr<detail::Waiter> waiter;
    bool done = false;
    bool taken = false;
  };

  // Hands `v` to a blocked receiver or buffers it; false when it would block.
  // Select watchers are woken for a buffered value unless `wake` is off (a
  // batch send wakes them once).
  bool FastSend(T& v, bool wake = true) {
    if (!recvq_.empty()) {
      RecvSlot* r = recvq_.front();
      recvq_.pop_front();
      r->value.emplace(std::move(v));
      r->done = true;
      r->cv.notify_one();
      return true;
    }
    // Room behind a blocked sender is its: values leave in the order sent.
    if (buf_.size() < cap_ && sendq_.empty()) {
      buf_.push_back(std::move(v));
      if (napping_ > 0 && buf_.size() == napEnd_) napCv_.notify_all();
      if (wake) WakeWatchers();
      return true;
    }
    return false;
  }

  void Enqueue(SendSlot* s) {
    sendq_.push_back(s);
    // On an unbuffered channel a waiting sender is a ready value for Select.
    if (cap_ == 0) WakeWatchers();
  }

  // Takes the oldest ready value: from the buffer (refilled from the first
  // blocked sender) or, unbuffered, straight from a blocked sender.
  bool TakeOne(std::optional<T>& out) {
    if (!buf_.empty()) {
      out.emplace(buf_.pop_front());
      if (!sendq_.empty()) buf_.push_back(TakeFromSender());
      return true;
    }
    if (!sendq_.empty()) {
      out.emplace(TakeFromSender());
      return true;
    }
    return false;
  }

  T TakeFromSender() {
    SendSlot* s = sendq_.front();
    sendq_.pop_front();
    T v = std::move(s->value);
    s->Finish(true);
    return v;
  }

  // The buffer first, then the blocked senders' values, in order. The room
  // freed goes to the senders still blocked only after the batch, and once
  // the queue is down to half: a sender waiting at a full queue is woken
  // once per half a queue, not once per value, and the room it waits for
  // meanwhile is kept for it.
  size_t TakeMany(std::vector<T>& out, size_t max) {
    size_t n = buf_.pop_into(out, max);
    for (; n < max && !sendq_.empty(); ++n) out.push_back(TakeFromSender());
    if (buf_.size() <= cap_ / 2) {
      while (!sendq_.empty() && buf_.size() < cap_) buf_.push_back(TakeFromSender());
    }
    return n;
  }

  void WakeWatchers() {
    for (auto& w : watchers_) w->Wake();
  }

  const size_t cap_;
  const size_t napEnd_;  // the fill that ends a nap
  mutable std::mutex mu_;
  bool closed_ = false;
  detail::Ring<T> buf_;
  // Batch receivers napping on a dry queue; a queue filled to napEnd_ wakes
  // them.
  int napping_ = 0;
  uint64_t flushes_ = 0;  // Flush calls that found a napping receiver
  detail::SoloPause pause_;
  std::condition_variable napCv_;
  // Blocked receivers only wait while nothing is ready, and blocked senders
  // only while there is no room, so at most one of these is non-empty.
  std::deque<RecvSlot*> recvq_;
  std::deque<SendSlot*> sendq_;
  std::vector<std::shared_ptr<detail::Waiter>> watchers_;
};

template <class T>
SendResult Chan<T>::SendUntil(T v, const Done& stop, SteadyTime deadline, Clock& clock) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return SendResult::kClosed;
    if (FastSend(v)) return SendResult::kSent;
  }
  if (stop.IsClosed()) return SendResult::kStopped;
  auto w = std::make_shared<detail::Waiter>();
  SendSlot s(std::move(v));
  s.waiter = w;
  {
    std::lock_guard lk(mu_);
    if (closed_) return SendResult::kClosed;
    if (FastSend(s.value)) return SendResult::kSent;
    Enqueue(&s);
  }
  stop.AddWatcher(w);
  std::optional<detail::DeadlineWake> wake;
  if (deadline != SteadyTime::max()) wake.emplace(clock, deadline, w);
  auto t0 = std::chrono::steady_clock::now();
  SendResult res;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (s.done) {
        res = s.taken ? SendResult::kSent : SendResult::kClosed;
        break;
      }
      bool stopped = stop.IsClosed();
      if (stopped || detail::SteadyNow(clock) >= deadline) {
        sendq_.erase(std::find(sendq_.begin(), sendq_.end(), &s));
        res = stopped ? SendResult::kStopped : SendResult::kTimedOut;
        break;
      }
    }
    w->Wait();
  }
  detail::RecordChanWait(std::chrono::steady_clock::now() - t0);
  stop.RemoveWatcher(w);
  return res;
}

template <class T>
std::shared_ptr<Chan<T>> MakeChan(size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

}  // namespace qm::runtime
