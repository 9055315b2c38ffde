#include "runtime/ticketchan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/lane.h"
#include "runtime/procs.h"
#include "runtime/procs_testing.h"
#include "runtime/task.h"

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;

// Waits (really, briefly) until `senders` wait for room and, with
// `receiver`, the receiver sleeps.
template <class T>
void AwaitBlocked(const TicketChan<T>& ch, size_t senders, bool receiver) {
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (ch.BlockedSenders() < senders || ch.BlockedReceivers() < (receiver ? 1u : 0u)) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "tasks never blocked";
    std::this_thread::sleep_for(100us);
  }
}

// Against a model queue, through many wraps of the ring: values leave in
// order, a full queue refuses TrySend, and Len follows. The capacities take
// a ring larger than the bound (5 in 8 slots) and one that fits it exactly.
TEST(TicketChanTest, KeepsOrderAndBoundThroughWraps) {
  for (size_t cap : {1u, 5u, 8u}) {
    SCOPED_TRACE(cap);
    auto ch = MakeTicketChan<int>(cap);
    EXPECT_EQ(ch->Cap(), cap);
    std::deque<int> model;
    int next = 0;
    std::vector<int> batch;
    for (int round = 0; round < 80; ++round) {
      for (int k = 0; k < (round * 7) % 11; ++k) {
        const bool room = model.size() < cap;
        ASSERT_EQ(ch->TrySend(next), room);
        if (room) model.push_back(next++);
      }
      // Takes up to `want` by batches or one by one, and checks them.
      const size_t want = (round * 5) % 7;
      batch.clear();
      if (round % 3 == 0) {
        ASSERT_EQ(ch->TryRecvBatch(batch, want), std::min(want, model.size()));
      } else {
        while (batch.size() < want) {
          std::optional<int> v = ch->TryRecv();
          if (!v) break;
          batch.push_back(*v);
        }
      }
      ASSERT_EQ(batch.size(), std::min(want, model.size()));
      for (int v : batch) {
        ASSERT_EQ(v, model.front());
        model.pop_front();
      }
      ASSERT_EQ(ch->Len(), model.size());
    }
  }
}

// A sender that finds the queue full waits, counted as a channel wait, and
// goes on once the receiver frees room; SendAll sends what fits first.
TEST(TicketChanTest, FullQueueWaitsUntilTheReceiverFreesRoom) {
  auto ch = MakeTicketChan<int>(2);
  auto before = ContentionStats();
  std::vector<int> vs{1, 2, 3, 4, 5};
  size_t sent = 0;
  Task sender = Go("sender", [&] { sent = ch->SendAll(vs); });
  AwaitBlocked(*ch, 1, false);  // 1 and 2 in, 3 waits
  EXPECT_EQ(ch->Len(), 2u);
  std::vector<int> got;
  while (got.size() < vs.size()) ch->RecvBatch(got, 1);
  sender.Join();
  EXPECT_EQ(sent, 5u);
  EXPECT_EQ(got, vs);
  EXPECT_GE(ContentionStats().chan_waits, before.chan_waits + 1);
}

TEST(TicketChanTest, CarriesMoveOnlyValuesAndFreesWhatIsLeft) {
  auto owned = std::make_shared<int>(7);
  {
    auto ch = MakeTicketChan<std::unique_ptr<std::string>>(4);
    ASSERT_TRUE(ch->Send(std::make_unique<std::string>("hello")));
    std::vector<std::unique_ptr<std::string>> more;
    more.push_back(std::make_unique<std::string>("world"));
    ASSERT_EQ(ch->SendAll(more), 1u);
    auto v = ch->Recv();
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, "hello");

    auto left = MakeTicketChan<std::shared_ptr<int>>(3);
    ASSERT_TRUE(left->Send(owned));
    ASSERT_TRUE(left->Send(owned));
    ASSERT_TRUE(left->TryRecv());
    EXPECT_EQ(owned.use_count(), 2);
  }
  EXPECT_EQ(owned.use_count(), 1) << "a queue frees the values nobody received";
}

// Close wakes senders waiting for room (they report what they sent) and a
// sleeping receiver; what was sent before stays receivable, later sends are
// discarded, and the receiver sees the end only after the last value.
TEST(TicketChanTest, CloseWakesWaitersAndKeepsWhatWasSent) {
  auto ch = MakeTicketChan<int>(3);
  std::vector<int> first{1, 2, 3, 4};
  std::atomic<size_t> sentAll{0};
  std::atomic<int> sentOne{-1};
  Task a = Go("send-all", [&] { sentAll = ch->SendAll(first); });
  AwaitBlocked(*ch, 1, false);
  Task b = Go("send", [&] { sentOne = ch->Send(9) ? 1 : 0; });
  AwaitBlocked(*ch, 2, false);
  ch->Close();
  a.Join();
  b.Join();
  EXPECT_EQ(sentAll.load(), 3u);
  EXPECT_EQ(sentOne.load(), 0);
  EXPECT_TRUE(ch->Closed());
  EXPECT_FALSE(ch->Send(5));
  EXPECT_FALSE(ch->TrySend(5));
  EXPECT_EQ(ch->SendAll(first), 0u);
  std::vector<int> got;
  while (ch->RecvBatch(got, 2) > 0) {
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ch->Recv(), std::nullopt);

  auto quiet = MakeTicketChan<int>(4);
  size_t n = 99;
  Task rx = Go("receiver", [&] {
    std::vector<int> out;
    n = quiet->RecvBatch(out, 4);
  });
  AwaitBlocked(*quiet, 0, true);
  quiet->Close();
  rx.Join();
  EXPECT_EQ(n, 0u);
}

// A receiver asleep on a dry queue is woken by the next value, whichever
// sender it comes from, and its sleep is counted as a channel wait.
TEST(TicketChanTest, SleepingReceiverIsWokenByTheNextValue) {
  auto ch = MakeTicketChan<int>(1024);
  std::atomic<int> got{0};
  Task rx = Go("receiver", [&] {
    std::vector<int> out;
    while (ch->RecvBatch(out, 64) > 0) {
      got += static_cast<int>(out.size());
      out.clear();
    }
  });
  for (int round = 1; round <= 3; ++round) {
    AwaitBlocked(*ch, 0, true);
    auto before = ContentionStats();
    Task tx = Go("sender", [&] { ASSERT_TRUE(ch->Send(round)); });
    tx.Join();
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (got.load() < round) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the receiver slept on";
      std::this_thread::sleep_for(100us);
    }
    EXPECT_GE(ContentionStats().chan_waits, before.chan_waits + 1);
  }
  ch->Close();
  rx.Join();
}

// Many senders against one receiver on a small queue, so senders keep
// waiting for room and the receiver keeps going dry: every value arrives
// once, each sender's in order. A token passed from task to task (as a
// connection moves from the capture task to a worker) stamps values that
// must arrive in the order they were sent, whoever sent them.
void ManySendersOneReceiver() {
  constexpr int kSenders = 6;
  constexpr uint64_t kHandOffs = 2000;
  // The small queue makes every step a wait, so it carries fewer values.
  for (auto [cap, each] : {std::pair<size_t, uint64_t>{4, 3000}, {1024, 20000}}) {
    SCOPED_TRACE(cap);
    auto ch = MakeTicketChan<uint64_t>(cap);
    std::atomic<uint64_t> token{0};  // the next hand-off's number
    std::vector<Task> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.push_back(Go("sender", [&, s] {
        std::vector<uint64_t> batch;
        uint64_t seq = 0;
        const uint64_t tag = uint64_t(s + 1) << 40;
        while (seq < each || token.load(std::memory_order_acquire) < kHandOffs) {
          if (seq == each) {
            std::this_thread::yield();
          } else if (s % 2 == 0) {
            ASSERT_TRUE(ch->Send(tag | seq++));
          } else {
            batch.clear();
            for (uint64_t k = 0; k < 1 + seq % 5 && seq < each; ++k) batch.push_back(tag | seq++);
            ASSERT_EQ(ch->SendAll(batch), batch.size());
          }
          // Takes the token when it is this sender's turn, sends its
          // stamp and passes it on.
          uint64_t t = token.load(std::memory_order_acquire);
          if (t < kHandOffs && t % kSenders == uint64_t(s)) {
            ASSERT_TRUE(ch->Send(t));
            token.store(t + 1, std::memory_order_release);
          }
        }
      }));
    }
    std::vector<uint64_t> next(kSenders + 1, 0);
    uint64_t nextStamp = 0, total = 0;
    std::vector<uint64_t> out;
    const uint64_t want = kSenders * each + kHandOffs;
    while (total < want) {
      out.clear();
      ASSERT_GT(ch->RecvBatch(out, 37), 0u);
      for (uint64_t v : out) {
        const uint64_t who = v >> 40;
        if (who == 0) {
          ASSERT_EQ(v, nextStamp++) << "hand-off stamps out of order";
        } else {
          ASSERT_EQ(v & ((uint64_t{1} << 40) - 1), next[who]++) << "sender " << who;
        }
      }
      total += out.size();
    }
    for (Task& t : senders) t.Join();
    EXPECT_EQ(nextStamp, kHandOffs);
    EXPECT_EQ(ch->Len(), 0u);
    ch->Close();
    EXPECT_EQ(ch->RecvBatch(out, 1), 0u);
  }
}

TEST(TicketChanTest, ManySendersOneReceiver) { ManySendersOneReceiver(); }

// On one processor neither side spins for the other (it cannot run
// meanwhile): every hand-off still arrives, in order.
TEST(TicketChanTest, ManySendersOneReceiverOnOneProcessor) {
  OneProcessor one;
  ManySendersOneReceiver();
}

// On one processor, once its senders flush, a receiver lingers for their
// pause: a Flush hands it what is queued at once (the linger here is far
// longer than any test, so a Flush that did not end it shows as the test's
// time-out), and the hook of a batch receive runs each time it finds the
// queue dry, before it waits.
TEST(TicketChanTest, OnOneProcessorFlushEndsTheLinger) {
  OneProcessor one;
  TicketChan<int> ch(64, std::chrono::hours(1));
  ch.Flush();  // nothing queued: it only marks a queue whose senders flush
  std::atomic<bool> got{false};
  Task sender = Go("sender", [&] {
    ASSERT_TRUE(ch.Send(7));
    ASSERT_TRUE(ch.Send(8));
    // Until the receiver has the values: it may not be lingering yet.
    while (!got.load()) {
      ch.Flush();
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<int> out;
  while (out.size() < 2) ch.RecvBatch(out, 8);
  got.store(true);
  sender.Join();
  EXPECT_EQ(out, (std::vector<int>{7, 8}));

  // The hook runs once the queue is found dry, before any wait, and what it
  // sent is taken at once.
  int pauses = 0;
  out.clear();
  EXPECT_EQ(ch.RecvBatch(out, 8,
                         [&] {
                           ++pauses;
                           EXPECT_TRUE(ch.Send(42));
                         }),
            1u);
  EXPECT_EQ(out, std::vector<int>{42});
  EXPECT_EQ(pauses, 1);

  // Three quarters of the queue and a close end the linger too.
  for (bool close : {false, true}) {
    SCOPED_TRACE(close);
    TicketChan<int> q(4, std::chrono::hours(1));
    q.Flush();
    Task filler = Go("filler", [&] {
      if (close) {
        q.Close();
      } else {
        for (int i = 0; i < 3; ++i) q.Send(i);
      }
    });
    std::vector<int> vs;
    const size_t n = q.RecvBatch(vs, 8);
    filler.Join();
    if (close) {
      EXPECT_EQ(n, 0u);
    } else {
      EXPECT_GE(n, 1u);
    }
  }
}

// On one processor the next Flush hands a lingering receiver what is
// queued, however little: a single value too. The linger here lasts an
// hour, so a Flush that leaves it alone shows as a failure after a bound
// far past any wait the hand-off takes, and the close then ends the linger.
TEST(TicketChanTest, OnOneProcessorAFlushHandsOnASingleValue) {
  OneProcessor one;
  TicketChan<int> ch(64, std::chrono::hours(1));
  ch.Flush();  // the senders flush: the receiver lingers for their pause
  std::atomic<size_t> got{0};
  Task rx = Go("receiver", [&] {
    std::vector<int> out;
    got = ch.RecvBatch(out, 8);
  });
  ASSERT_TRUE(PollFor(30s, 1ms, [&] { return ch.Lingering(); })) << "the receiver never lingered";
  ASSERT_TRUE(ch.Send(7));
  ch.Flush();
  const bool handed = PollFor(10s, 1ms, [&] { return got.load() == 1; });
  ch.Close();
  rx.Join();
  EXPECT_TRUE(handed) << "one value waited for the linger to run out";
}

// Senders race a close: each value whose send reported success arrives
// exactly once, and nothing else does.
TEST(TicketChanTest, CloseMidFlightLosesNoSentValue) {
  constexpr int kSenders = 5;
  constexpr uint64_t kEach = 5000;
  for (int run = 0; run < 4; ++run) {
    auto ch = MakeTicketChan<uint64_t>(run % 2 == 0 ? 3 : 256);
    std::vector<std::vector<char>> sent(kSenders, std::vector<char>(kEach, 0));
    std::vector<Task> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.push_back(Go("sender", [&, s] {
        for (uint64_t seq = 0; seq < kEach; ++seq) {
          const uint64_t v = uint64_t(s) << 32 | seq;
          const bool ok = s == 0 ? ch->TrySend(v) : ch->Send(v);
          sent[s][seq] = ok ? 1 : 0;
          if (!ok && s != 0) return;
        }
      }));
    }
    std::vector<std::vector<char>> got(kSenders, std::vector<char>(kEach, 0));
    std::vector<uint64_t> out;
    uint64_t n = 0;
    while (ch->RecvBatch(out, 16) > 0) {
      for (uint64_t v : out) {
        char& g = got[v >> 32][v & 0xffffffff];
        ASSERT_EQ(g, 0) << "received twice";
        g = 1;
      }
      n += out.size();
      out.clear();
      if (n >= 3000 && !ch->Closed()) ch->Close();
    }
    for (Task& t : senders) t.Join();
    EXPECT_EQ(sent, got);
  }
}

}  // namespace
}  // namespace qm::runtime
