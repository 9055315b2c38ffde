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
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/done.h"
#include "runtime/duration.h"

namespace qm::runtime {

enum class SendResult { kSent, kClosed, kStopped, kTimedOut };

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}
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

  // Blocks for the first value, then appends whatever else is ready, up to
  // `max` in all, with one wake-up. Returns how many were appended: 0 only
  // when the channel is closed and drained (or max is 0).
  size_t RecvBatch(std::vector<T>& out, size_t max) {
    if (max == 0) return 0;
    std::unique_lock lk(mu_);
    size_t n = TakeMany(out, max);
    if (n > 0 || closed_) return n;
    // A busy producer would pay a wake-up for nearly every value if the
    // receiver slept as soon as the queue ran dry; look again briefly first.
    for (int i = 0; i < kBatchSpins; ++i) {
      lk.unlock();
      std::this_thread::yield();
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
  // Looks a batch receive takes at a dry queue before it sleeps.
  static constexpr int kBatchSpins = 64;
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
  bool FastSend(T& v) {
    if (!recvq_.empty()) {
      RecvSlot* r = recvq_.front();
      recvq_.pop_front();
      r->value.emplace(std::move(v));
      r->done = true;
      r->cv.notify_one();
      return true;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v));
      WakeWatchers();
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
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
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

  size_t TakeMany(std::vector<T>& out, size_t max) {
    size_t n = 0;
    std::optional<T> v;
    while (n < max && TakeOne(v)) {
      out.push_back(std::move(*v));
      v.reset();
      ++n;
    }
    return n;
  }

  void WakeWatchers() {
    for (auto& w : watchers_) w->Wake();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::deque<T> buf_;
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
