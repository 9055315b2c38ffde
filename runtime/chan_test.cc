#include "runtime/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/procs_testing.h"
#include "runtime/task.h"

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;

// Waits (really, briefly) until `n` tasks are blocked on `ch`.
template <class T>
void AwaitBlocked(Chan<T>& ch, size_t senders, size_t receivers) {
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (ch.BlockedSenders() < senders || ch.BlockedReceivers() < receivers) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "tasks never blocked";
    std::this_thread::sleep_for(100us);
  }
}

TEST(ChanTest, BufferedKeepsOrderAndRefusesTrySendWhenFull) {
  auto ch = MakeChan<int>(3);
  EXPECT_EQ(ch->Cap(), 3u);
  EXPECT_FALSE(ch->TryRecv());
  EXPECT_TRUE(ch->TrySend(1));
  EXPECT_TRUE(ch->Send(2));
  EXPECT_TRUE(ch->TrySend(3));
  EXPECT_FALSE(ch->TrySend(4));
  EXPECT_EQ(ch->Len(), 3u);
  EXPECT_EQ(ch->Recv(), 1);
  EXPECT_EQ(ch->TryRecv(), 2);
  EXPECT_TRUE(ch->TrySend(5));
  EXPECT_EQ(ch->Recv(), 3);
  EXPECT_EQ(ch->Recv(), 5);
  EXPECT_EQ(ch->Len(), 0u);
}

// The buffer is a ring that grows to the capacity; whatever the pattern of
// sends and receives, values leave in the order they came.
TEST(ChanTest, BufferKeepsOrderWhileItWrapsAndGrows) {
  auto ch = MakeChan<int>(20);
  std::deque<int> model;
  int next = 0;
  for (int round = 0; round < 60; ++round) {
    for (int k = 0; k < (round * 7) % 23; ++k) {
      const bool room = model.size() < 20;
      ASSERT_EQ(ch->TrySend(next), room);
      if (room) model.push_back(next++);
    }
    for (int k = 0; k < (round * 5) % 19; ++k) {
      std::optional<int> v = ch->TryRecv();
      if (model.empty()) {
        ASSERT_FALSE(v);
        continue;
      }
      ASSERT_EQ(v, model.front());
      model.pop_front();
    }
    ASSERT_EQ(ch->Len(), model.size());
  }
}

// Batch takes move the values out of the ring in runs that wrap past its
// end, appending to what the caller's vector holds: order kept, and the
// queue keeps no copy of a value taken.
TEST(ChanTest, BatchTakesKeepOrderAcrossTheWrapAndKeepNoCopies) {
  auto ch = MakeChan<std::shared_ptr<int>>(16);
  std::deque<int> model;
  std::vector<std::shared_ptr<int>> out;
  std::size_t checked = 0;
  int next = 0;
  for (int round = 0; round < 80; ++round) {
    for (int k = 0; k < (round * 7) % 13 && model.size() < 16; ++k) {
      ASSERT_TRUE(ch->TrySend(std::make_shared<int>(next)));
      model.push_back(next++);
    }
    const std::size_t max = static_cast<std::size_t>((round * 5) % 11);
    const std::size_t want = std::min(max, model.size());
    ASSERT_EQ(ch->TryRecvBatch(out, max), want);
    ASSERT_EQ(ch->Len(), model.size() - want);
    for (; checked < out.size(); ++checked) {
      ASSERT_TRUE(out[checked]);
      EXPECT_EQ(*out[checked], model.front());
      EXPECT_EQ(out[checked].use_count(), 1);
      model.pop_front();
    }
    if (round % 9 == 8) {
      out.clear();
      checked = 0;
    }
  }
}

// SendAll sends in order, waits for room as Send does, and stops at a
// close; TrySendAll sends what fits.
TEST(ChanTest, SendAllWaitsForRoomAndStopsAtClose) {
  auto ch = MakeChan<int>(2);
  std::vector<int> vs{1, 2, 3, 4, 5};
  size_t sent = 0;
  Task sender = Go("sender", [&] { sent = ch->SendAll(vs); });
  AwaitBlocked(*ch, 1, 0);  // 1 and 2 buffered, 3 waits
  EXPECT_EQ(ch->Recv(), 1);
  AwaitBlocked(*ch, 1, 0);  // 3 took the room; 4 waits (or is about to)
  ch->Close();
  sender.Join();
  EXPECT_EQ(sent, 3u);
  EXPECT_EQ(ch->Recv(), 2);
  EXPECT_EQ(ch->Recv(), 3);
  EXPECT_EQ(ch->Recv(), std::nullopt);
  EXPECT_EQ(ch->SendAll(vs), 0u);

  auto room = MakeChan<std::unique_ptr<int>>(3);
  ASSERT_TRUE(room->Send(std::make_unique<int>(0)));
  std::vector<std::unique_ptr<int>> more;
  for (int i = 1; i <= 3; ++i) more.push_back(std::make_unique<int>(i));
  EXPECT_EQ(room->TrySendAll(more), 2u);
  EXPECT_TRUE(more[2]) << "a value that did not fit stays with the caller";
  std::vector<std::unique_ptr<int>> out;
  EXPECT_EQ(room->RecvBatch(out, 10), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*out[i], i);
  room->Close();
  EXPECT_EQ(room->TrySendAll(more), 0u);
}

TEST(ChanTest, CarriesMoveOnlyValues) {
  auto ch = MakeChan<std::unique_ptr<std::string>>(0);
  Task t = Go("sender", [&] { ch->Send(std::make_unique<std::string>("hello")); });
  auto v = ch->Recv();
  t.Join();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, "hello");
}

// Close must wake every kind of blocked waiter, keep buffered values for the
// readers, and turn later sends into discards.
TEST(ChanTest, CloseWakesBlockedSendersAndReceiversAndDiscardsLaterSends) {
  for (size_t cap : {0u, 2u}) {
    SCOPED_TRACE(cap);
    auto full = MakeChan<int>(cap);
    for (size_t i = 0; i < cap; ++i) ASSERT_TRUE(full->TrySend(static_cast<int>(i)));
    auto empty = MakeChan<int>(cap);

    std::atomic<int> send_false{0}, recv_empty{0};
    std::vector<Task> tasks;
    for (int i = 0; i < 2; ++i) {
      tasks.push_back(Go("blocked-send", [&, i] {
        if (!full->Send(100 + i)) ++send_false;
      }));
      tasks.push_back(Go("blocked-recv", [&] {
        if (!empty->Recv()) ++recv_empty;
      }));
    }
    AwaitBlocked(*full, 2, 0);
    AwaitBlocked(*empty, 0, 2);
    full->Close();
    empty->Close();
    full->Close();  // idempotent
    for (auto& t : tasks) t.Join();
    EXPECT_EQ(send_false, 2);
    EXPECT_EQ(recv_empty, 2);

    EXPECT_TRUE(full->Closed());
    EXPECT_FALSE(full->Send(7));
    EXPECT_FALSE(full->TrySend(8));
    for (size_t i = 0; i < cap; ++i) EXPECT_EQ(full->Recv(), static_cast<int>(i));
    EXPECT_EQ(full->Recv(), std::nullopt);
    EXPECT_EQ(full->TryRecv(), std::nullopt);
    EXPECT_EQ(full->Len(), 0u);
  }
}

TEST(ChanTest, UnbufferedSendReturnsOnlyOnceReceiverTookTheValue) {
  auto ch = MakeChan<int>(0);
  EXPECT_FALSE(ch->TrySend(1)) << "no receiver waiting";

  std::atomic<bool> returned{false};
  Task sender = Go("sender", [&] {
    EXPECT_TRUE(ch->Send(42));
    returned = true;
  });
  AwaitBlocked(*ch, 1, 0);
  EXPECT_FALSE(returned);
  EXPECT_EQ(ch->Len(), 0u);
  EXPECT_EQ(ch->Recv(), 42);
  sender.Join();
  EXPECT_TRUE(returned);

  // The other way round: a waiting receiver lets TrySend hand over at once.
  std::optional<int> got;
  Task receiver = Go("receiver", [&] { got = ch->Recv(); });
  AwaitBlocked(*ch, 0, 1);
  EXPECT_TRUE(ch->TrySend(7));
  receiver.Join();
  EXPECT_EQ(got, 7);
}

TEST(ChanTest, TryRecvBatchTakesWhatIsReadyWithoutWaiting) {
  auto ch = MakeChan<int>(2);
  std::vector<int> out;
  EXPECT_EQ(ch->TryRecvBatch(out, 10), 0u);  // empty: no wait
  ch->Send(1);
  ch->Send(2);
  Task sender = Go("sender", [&] { EXPECT_TRUE(ch->Send(3)); });
  AwaitBlocked(*ch, 1, 0);
  EXPECT_EQ(ch->TryRecvBatch(out, 10), 3u);  // a blocked sender's value too
  sender.Join();
  ch->Send(4);
  ch->Close();
  EXPECT_EQ(ch->TryRecvBatch(out, 10), 1u);  // buffered values outlive the close
  EXPECT_EQ(ch->TryRecvBatch(out, 10), 0u);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ChanTest, RecvBatchTakesWhatIsReadyAndBlockedSenders) {
  auto ch = MakeChan<int>(2);
  ch->Send(1);
  ch->Send(2);
  Task sender = Go("sender", [&] { EXPECT_TRUE(ch->Send(3)); });
  AwaitBlocked(*ch, 1, 0);

  std::vector<int> out;
  EXPECT_EQ(ch->RecvBatch(out, 10), 3u);
  sender.Join();
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));

  for (int i = 4; i <= 5; ++i) ch->Send(i);
  out.clear();
  EXPECT_EQ(ch->RecvBatch(out, 1), 1u);
  EXPECT_EQ(ch->RecvBatch(out, 0), 0u);
  EXPECT_EQ(ch->RecvBatch(out, 5), 1u);
  EXPECT_EQ(out, (std::vector<int>{4, 5}));

  // A short batch from a full queue refills the room it freed from the
  // blocked senders, oldest first, once it has taken its values.
  ch->Send(10);
  ch->Send(11);
  Task first = Go("first", [&] { EXPECT_TRUE(ch->Send(12)); });
  AwaitBlocked(*ch, 1, 0);
  Task second = Go("second", [&] { EXPECT_TRUE(ch->Send(13)); });
  AwaitBlocked(*ch, 2, 0);
  out.clear();
  EXPECT_EQ(ch->RecvBatch(out, 1), 1u);
  first.Join();
  EXPECT_EQ(ch->BlockedSenders(), 1u) << "one value's room: one sender in";
  EXPECT_EQ(ch->RecvBatch(out, 10), 3u);
  second.Join();
  EXPECT_EQ(out, (std::vector<int>{10, 11, 12, 13}));
  out.clear();

  // A batch receive lets a blocked sender in only once the queue is down
  // to half; the room meanwhile stays the sender's.
  auto big = MakeChan<int>(4);
  for (int i = 0; i < 4; ++i) big->Send(i);
  Task late = Go("late", [&] { EXPECT_TRUE(big->Send(4)); });
  AwaitBlocked(*big, 1, 0);
  EXPECT_EQ(big->TryRecvBatch(out, 1), 1u);
  EXPECT_EQ(big->BlockedSenders(), 1u);
  EXPECT_FALSE(big->TrySend(9)) << "the room is the blocked sender's";
  EXPECT_EQ(big->TryRecvBatch(out, 1), 1u);
  late.Join();
  EXPECT_EQ(big->TryRecvBatch(out, 10), 3u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
  out.clear();

  // Blocks for the first value.
  size_t n = 0;
  Task batcher = Go("batcher", [&] { n = ch->RecvBatch(out, 5); });
  AwaitBlocked(*ch, 0, 1);
  ch->Send(6);
  batcher.Join();
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(out.back(), 6);

  ch->Send(7);
  ch->Close();
  out.clear();
  EXPECT_EQ(ch->RecvBatch(out, 5), 1u);
  EXPECT_EQ(ch->RecvBatch(out, 5), 0u) << "closed and drained";
}

TEST(ChanTest, RecvBatchRunsItsHookOnlyWhenItWouldBlock) {
  auto ch = MakeChan<int>(4);
  int hooks = 0;
  std::vector<int> out;

  ch->Send(1);
  EXPECT_EQ(ch->RecvBatch(out, 5, [&] { ++hooks; }), 1u);
  EXPECT_EQ(hooks, 0) << "a value was ready";

  // Dry: the hook runs outside the lock (it may send on the same channel),
  // and what it sent is taken without sleeping.
  EXPECT_EQ(ch->RecvBatch(out, 5,
                          [&] {
                            ++hooks;
                            ch->TrySend(2);
                            ch->TrySend(3);
                          }),
            2u);
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));

  // Dry and the hook sends nothing: it runs once, then the receiver blocks.
  size_t n = 0;
  Task batcher = Go("batcher", [&] { n = ch->RecvBatch(out, 5, [&] { ++hooks; }); });
  AwaitBlocked(*ch, 0, 1);
  ch->Send(4);
  batcher.Join();
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(hooks, 2);

  ch->Close();
  EXPECT_EQ(ch->RecvBatch(out, 5, [&] { ++hooks; }), 0u);
  EXPECT_EQ(hooks, 2) << "closed: nothing to wait for";
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ChanTest, NapTakesNothingAndEndsOnAFullOrClosedQueue) {
  auto ch = MakeChan<int>(2);
  ch->Send(1);
  ch->Send(2);
  ch->Nap();  // full: returns at once
  EXPECT_EQ(ch->Len(), 2u);
  MakeChan<int>(0)->Nap();  // unbuffered: nothing to nap on

  // A consumer that naps between batches still gets every value in order
  // from a producer that keeps filling the queue and then closes it.
  auto q = MakeChan<int>(8);
  constexpr int kValues = 2000;
  Task producer = Go("producer", [&] {
    for (int i = 0; i < kValues; ++i) q->Send(i);
    q->Close();
  });
  std::vector<int> got;
  for (;;) {
    if (q->TryRecvBatch(got, 8) == 0) {
      if (q->Closed() && q->Len() == 0) break;
      q->Nap();
    }
  }
  producer.Join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);

  // A nap far longer than any test ends as soon as another task fills three
  // quarters of the queue or closes it; a fault shows as the test's timeout.
  for (bool close : {false, true}) {
    SCOPED_TRACE(close);
    auto r = MakeChan<int>(4);
    Task filler = Go("filler", [&] {
      if (close) {
        r->Close();
      } else {
        for (int i = 0; i < 3; ++i) r->Send(i);
      }
    });
    r->Nap(std::chrono::hours(1));
    filler.Join();
    EXPECT_EQ(r->Len(), close ? 0u : 3u);
  }

  // On one processor a sender's Flush ends the nap too, with one value
  // queued; the sender flushes until the nap is over, since it may come
  // before the nap starts (when it does nothing). Elsewhere Flush does
  // nothing: another processor's receiver takes values as they come.
  {
    OneProcessor one;
    auto r = MakeChan<int>(4);
    std::atomic<bool> napped{false};
    Task flusher = Go("flusher", [&] {
      r->Flush();  // empty: nothing to hand on
      r->Send(5);
      while (!napped.load()) {
        r->Flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    while (r->Len() == 0) r->Nap(std::chrono::hours(1));
    napped.store(true);
    flusher.Join();
    EXPECT_EQ(r->Len(), 1u);
  }
}

TEST(ChanTest, SendUntilGivesUpOnStopDeadlineOrClose) {
  FakeClock clock;
  Done never;
  for (size_t cap : {0u, 1u}) {
    SCOPED_TRACE(cap);
    auto ch = MakeChan<int>(cap);
    if (cap) ch->Send(0);

    // Stop signal.
    Done stop;
    SendResult res{};
    Task t = Go("send-stop", [&] { res = ch->SendUntil(1, stop, SteadyTime::max(), clock); });
    AwaitBlocked(*ch, 1, 0);
    stop.Close();
    t.Join();
    EXPECT_EQ(res, SendResult::kStopped);
    EXPECT_EQ(ch->BlockedSenders(), 0u) << "a stopped sender leaves the queue";
    EXPECT_FALSE(ch->Send(2, stop)) << "already stopped";

    // Deadline on the fake clock: nothing happens until it passes.
    t = Go("send-deadline", [&] { res = ch->SendUntil(3, never, clock.Steady() + 60s, clock); });
    clock.BlockUntilWaiters(1);
    clock.Advance(59s);
    EXPECT_EQ(ch->BlockedSenders(), 1u);
    clock.Advance(1s);
    t.Join();
    EXPECT_EQ(res, SendResult::kTimedOut);
    EXPECT_EQ(clock.Waiters(), 0u);

    // A receiver arrives in time.
    t = Go("send-ok", [&] { res = ch->SendUntil(4, never, clock.Steady() + 60s, clock); });
    AwaitBlocked(*ch, 1, 0);
    if (cap) {
      EXPECT_EQ(ch->Recv(), 0);
    }
    EXPECT_EQ(ch->Recv(), 4) << "stopped and timed-out values were never delivered";
    t.Join();
    EXPECT_EQ(res, SendResult::kSent);
    EXPECT_EQ(clock.Waiters(), 0u) << "deadline timer disarmed";

    // Close while waiting.
    if (cap) ch->Send(0);
    t = Go("send-close", [&] { res = ch->SendUntil(5, never, SteadyTime::max(), clock); });
    AwaitBlocked(*ch, 1, 0);
    ch->Close();
    t.Join();
    EXPECT_EQ(res, SendResult::kClosed);
    EXPECT_EQ(ch->SendUntil(6, never, SteadyTime::max(), clock), SendResult::kClosed);
  }
}

TEST(ChanTest, BlockedWaitsAreCounted) {
  auto before = ContentionStats();
  auto ch = MakeChan<int>(0);
  Task t = Go("receiver", [&] { ch->Recv(); });
  AwaitBlocked(*ch, 0, 1);
  ch->Send(1);
  t.Join();
  auto after = ContentionStats();
  EXPECT_GE(after.chan_waits, before.chan_waits + 1);
  EXPECT_GT(after.chan_wait_time, before.chan_wait_time);
}

TEST(ChanTest, MutexCountsContendedLocks) {
  Mutex mu;
  auto before = ContentionStats();
  // The other task may not reach lock() while we hold it; try a few times.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::unique_lock lk(mu);
    Done locking;
    Task t = Go("locker", [&] {
      locking.Close();
      std::lock_guard g(mu);
    });
    locking.Wait();
    std::this_thread::sleep_for(1ms);
    lk.unlock();
    t.Join();
    if (ContentionStats().mutex_waits > before.mutex_waits) break;
  }
  EXPECT_GT(ContentionStats().mutex_waits, before.mutex_waits);
  EXPECT_GT(ContentionStats().mutex_wait_time, before.mutex_wait_time);
}

}  // namespace
}  // namespace qm::runtime
