// Many producers and consumers on buffered and unbuffered channels, with a
// stop signal and the channels closed while values are in flight. Every value
// must arrive at most once, and every value whose send reported success
// exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "runtime/chan.h"
#include "runtime/select.h"
#include "runtime/task.h"

namespace qm::runtime {
namespace {

// One producer of each kind per channel.
constexpr int kProducersPerChan = 5;
// Values a batch producer hands over in one call.
constexpr uint64_t kBatch = 7;
// Values each producer offers; each value is tag << 32 | seq, so the sequence number 0 to 2999
// fits in the low 32 bits and the tag in the high ones.
constexpr uint64_t kPerProducer = 3000;

// Producer i uses How(i % 5), so each channel gets exactly one producer of each kind.
enum class How { kSend, kTrySend, kSendStop, kSendAll, kTrySendAll };

// tag is the producer's index in the producers vector; the check at the end finds a value's
// producer through it.
struct Producer {
  std::shared_ptr<Chan<uint64_t>> ch;
  How how;
  uint64_t tag;
  std::vector<char> sent;  // by sequence number: the send reported success
};

// Sends the values in batches of kBatch.
void ProduceBatches(Producer& p) {
  std::vector<uint64_t> batch;
  for (uint64_t from = 0; from < kPerProducer; from += kBatch) {
    batch.clear();
    for (uint64_t seq = from; seq < std::min(from + kBatch, kPerProducer); ++seq) {
      batch.push_back(p.tag << 32 | seq);
    }
    const size_t n = p.how == How::kSendAll ? p.ch->SendAll(batch) : p.ch->TrySendAll(batch);
    for (size_t k = 0; k < n; ++k) p.sent[from + k] = 1;
    // A short count on a channel still open only leaves those values unsent and goes on with the
    // next batch; only a closed channel ends the producer.
    if (n < batch.size() && p.ch->Closed()) return;
  }
}

void Produce(Producer& p, const Done& stop) {
  p.sent.assign(kPerProducer, 0);
  // The batch kinds leave here, so their cases in the switch below are never reached.
  if (p.how == How::kSendAll || p.how == How::kTrySendAll) return ProduceBatches(p);
  for (uint64_t seq = 0; seq < kPerProducer; ++seq) {
    uint64_t v = p.tag << 32 | seq;
    bool ok = false;
    switch (p.how) {
      case How::kSend:
        ok = p.ch->Send(v);
        if (!ok) return;  // closed
        break;
      case How::kTrySend:
        ok = p.ch->TrySend(v);
        // A TrySend refused on an open channel just leaves this value unsent; sent[seq] stays 0.
        if (!ok && p.ch->Closed()) return;
        break;
      case How::kSendStop:
        // After the stop every send gives up; keep going to show that.
        ok = p.ch->Send(v, stop);
        if (!ok && p.ch->Closed()) return;
        break;
      case How::kSendAll:
      case How::kTrySendAll:
        return;  // ProduceBatches
    }
    // Failures are stored too; a 0 means the value must never be received.
    p.sent[seq] = ok;
  }
}

void RunScenario(size_t cap_a, size_t cap_b) {
  auto a = MakeChan<uint64_t>(cap_a);
  auto b = MakeChan<uint64_t>(cap_b);
  Done stop, halfway;
  std::atomic<uint64_t> received_count{0};
  // 2 * 5 * 3000 / 4 = 7500, a quarter of the 30000 values offered.
  const uint64_t close_after = 2 * kProducersPerChan * kPerProducer / 4;

  std::vector<Producer> producers;
  for (int i = 0; i < 2 * kProducersPerChan; ++i) {
    producers.push_back({i < kProducersPerChan ? a : b,
                         static_cast<How>(i % kProducersPerChan),
                         static_cast<uint64_t>(i),
                         {}});
  }

  std::mutex got_mu;
  std::vector<uint64_t> got;
  auto keep = [&](std::vector<uint64_t>& mine, uint64_t v) {
    mine.push_back(v);
    // fetch_add returns the count before this value, so exactly one consumer sees 7500 and closes
    // halfway.
    if (received_count.fetch_add(1) + 1 == close_after) halfway.Close();
  };
  // Consumers collect into their own vector and merge into got once, under got_mu, when they end.
  auto hand_in = [&](std::vector<uint64_t>& mine) {
    std::lock_guard lk(got_mu);
    got.insert(got.end(), mine.begin(), mine.end());
  };

  std::vector<Task> tasks;
  for (auto& p : producers) tasks.push_back(Go("producer", [&p, &stop] { Produce(p, stop); }));
  for (auto& ch : {a, b}) {
    // ch is copied because the initializer list it comes from is gone when the tasks run.
    tasks.push_back(Go("recv", [&, ch] {
      std::vector<uint64_t> mine;
      while (auto v = ch->Recv()) keep(mine, *v);
      hand_in(mine);
    }));
    tasks.push_back(Go("batch", [&, ch] {
      std::vector<uint64_t> mine, batch;
      while (ch->RecvBatch(batch, 16) > 0) {
        for (uint64_t v : batch) keep(mine, v);
        batch.clear();
      }
      hand_in(mine);
    }));
  }
  tasks.push_back(Go("select", [&] {
    std::vector<uint64_t> mine;
    bool a_open = true, b_open = true;
    while (a_open || b_open) {
      // A fresh Select each round, and a channel is left out once it reported closed, so the loop
      // ends when both have.
      Select sel;
      auto take = [&](bool& open) {
        return [&](std::optional<uint64_t> v) {
          if (v) {
            keep(mine, *v);
          } else {
            open = false;
          }
        };
      };
      if (a_open) sel.Recv(a, take(a_open));
      if (b_open) sel.Recv(b, take(b_open));
      sel.Wait();
    }
    hand_in(mine);
  }));

  // Close the channels only after a quarter of the values arrived, so producers and consumers are
  // still busy with values in flight.
  halfway.Wait();
  stop.Close();
  a->Close();
  b->Close();
  for (auto& t : tasks) t.Join();

  std::unordered_set<uint64_t> seen;
  for (uint64_t v : got) {
    ASSERT_TRUE(seen.insert(v).second) << "duplicate " << v;
    uint64_t tag = v >> 32, seq = v & 0xffffffff;
    ASSERT_LT(tag, producers.size());
    ASSERT_LT(seq, kPerProducer);
    // A value may arrive only if its send reported success.
    EXPECT_TRUE(producers[tag].sent[seq]) << "received a value whose send failed: " << v;
  }
  size_t sent = 0;
  for (auto& p : producers) {
    for (uint64_t seq = 0; seq < kPerProducer; ++seq) {
      if (!p.sent[seq]) continue;
      ++sent;
      EXPECT_TRUE(seen.count(p.tag << 32 | seq)) << "lost " << p.tag << "/" << seq;
    }
  }
  // With the two loops above: every successful send arrived exactly once.
  EXPECT_EQ(sent, got.size());
  EXPECT_GE(got.size(), close_after);
}

TEST(StressTest, ProducersAndConsumersWithCloseMidFlight) {
  RunScenario(0, 8);
  RunScenario(1, 64);
}

}  // namespace
}  // namespace qm::runtime
