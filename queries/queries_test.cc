#include "queries/queries.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <chrono>
#include <memory>
#include <vector>

#include "api-client/client.h"
#include "runtime/done.h"
#include "testing/fakecloud/fakecloud.h"

namespace qm::queries {
namespace {

using namespace std::chrono_literals;
using testing::fakecloud::Fault;
using testing::fakecloud::kQueries;
using testing::fakecloud::Session;

api_client::Query digest(std::uint64_t id) { return {id, 0, "", "get ?"}; }

// A digest service that takes every call.
struct Accepting : ApiClient {
  api_client::Reply BulkCreate(const std::vector<api_client::Query>&) override { return {}; }
};

struct Queue {
  Queue(std::int64_t size, std::int64_t slots, std::shared_ptr<ApiClient> api,
        std::int64_t obfuscation = 0)
      : ticks(runtime::MakeChan<runtime::WallTime>(0)) {
    // The quit callback is the sender task's last act, but its thread still
    // has to free OpenSSL's per-thread state (random generators, error queue)
    // on its way out, and the test may already be exiting by then: the leak
    // checker would see that state half freed. The callback frees it first.
    auto q = NewDigestQueue(size, slots, obfuscation, std::move(api), ticks, [d = ended] {
      OPENSSL_thread_stop();
      d.Close();
    });
    EXPECT_TRUE(q.has_value());
    dq = *q;
  }
  ~Queue() { stop(); }
  // Returns once the sender has taken the tick, so the work of every
  // earlier tick is done; this tick's own work may not have begun.
  void tick() { ticks->Send(runtime::WallTime{}); }
  void stop() {
    dq->Close();
    ticks->Close();
    ended.Wait();
  }
  std::shared_ptr<TickChan> ticks;
  runtime::Done ended;
  std::shared_ptr<DigestQueue> dq;
};

TEST(DigestQueueTest, QueuedThenKnownThenForgotten) {
  Queue q(100, 3, std::make_shared<Accepting>());
  EXPECT_EQ(q.dq->QueueQueryDigest(digest(1)), DigestQueued);
  EXPECT_EQ(q.dq->QueueQueryDigest(digest(1)), DigestKnown);
  EXPECT_EQ(q.dq->QueueQueryDigest({0, 0, "", "get ?"}), DigestKnown);
  EXPECT_EQ(q.dq->QueueQueryDigest({5, 0, "", ""}), DigestKnown);
  EXPECT_EQ(q.dq->String(), "queue[100]:1 lru[3]:{1}");

  for (std::uint64_t id : {2, 3}) EXPECT_EQ(q.dq->QueueQueryDigest(digest(id)), DigestQueued);
  EXPECT_EQ(q.dq->QueueQueryDigest(digest(1)), DigestKnown);   // now the most recent again
  EXPECT_EQ(q.dq->QueueQueryDigest(digest(4)), DigestQueued);  // 2 is forgotten
  EXPECT_EQ(q.dq->String(), "queue[100]:4 lru[3]:{4 1 3}");
  EXPECT_EQ(q.dq->QueueQueryDigest(digest(2)), DigestQueued);
  for (std::uint64_t id : {5, 6}) q.dq->QueueQueryDigest(digest(id));
  EXPECT_EQ(q.dq->QueueQueryDigest(digest(1)), DigestQueued);  // 3 others since
}

TEST(DigestQueueTest, AFullQueueNeverWaitsAndRemembersNothing) {
  Queue q(2, 10, std::make_shared<Accepting>());
  EXPECT_EQ(q.dq->QueueQueryDigest(digest(1)), DigestQueued);
  EXPECT_EQ(q.dq->QueueQueryDigest(digest(2)), DigestQueued);
  EXPECT_EQ(q.dq->QueueQueryDigest(digest(3)), DigestQueueFull);
  EXPECT_EQ(q.dq->QueueQueryDigest(digest(3)), DigestQueueFull);
  EXPECT_EQ(q.dq->String(), "queue[2]:2 lru[10]:{2 1}");
}

TEST(DigestQueueTest, ABatchAnswersEachOfferInTurn) {
  struct Recording : ApiClient {
    api_client::Reply BulkCreate(const std::vector<api_client::Query>& qs) override {
      got.insert(got.end(), qs.begin(), qs.end());
      return {};
    }
    std::vector<api_client::Query> got;
  };
  auto api = std::make_shared<Recording>();
  Queue q(3, 10, api);
  EXPECT_EQ(q.dq->QueueQueryDigest(digest(1)), DigestQueued);
  const DigestOffer offers[] = {
      {1, "get ?"},  {2, "set ? ?"}, {2, "set ? ?"}, {0, "ping"}, {7, ""},      {3, "del ?"},
      {4, "incr ?"}, {4, "incr ?"},  {3, "del ?"},   {0, "ping"}, {3, "del ?"},
  };
  QueueStatus answers[std::size(offers)];
  q.dq->QueueQueryDigests(offers, answers);
  // A repeat within the batch is known; the fourth new id finds the queue
  // full, and so does its repeat.
  const QueueStatus want[] = {DigestKnown, DigestQueued, DigestKnown,     DigestKnown,
                              DigestKnown, DigestQueued, DigestQueueFull, DigestQueueFull,
                              DigestKnown, DigestKnown,  DigestKnown};
  for (std::size_t i = 0; i < std::size(offers); ++i) EXPECT_EQ(answers[i], want[i]) << i;
  EXPECT_EQ(q.dq->String(), "queue[3]:3 lru[10]:{3 2 1}");
  q.stop();
  EXPECT_EQ(api->got, (std::vector<api_client::Query>{
                          digest(1), {2, 0, "", "set ? ?"}, {3, 0, "", "del ?"}}));
}

TEST(DigestQueueTest, SizesThatCannotWorkAreRefused) {
  struct Case {
    std::int64_t size, slots;
    const char* error;
  };
  const Case cases[] = {
      {0, 10, "digest-queue-size must be from 1 to 1048576, not 0"},
      {-3, 10, "digest-queue-size must be from 1 to 1048576, not -3"},
      {kMaxQueueSize + 1, 10, "digest-queue-size must be from 1 to 1048576, not 1048577"},
      {10, 0, "max-query-slots must be from 1 to 4194304, not 0"},
      {10, std::int64_t{1} << 32, "max-query-slots must be from 1 to 4194304, not 4294967296"},
  };
  for (const auto& c : cases) {
    auto q = NewDigestQueue(c.size, c.slots, 0, std::make_shared<Accepting>(),
                            runtime::MakeChan<runtime::WallTime>(0));
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().Text(), c.error);
    EXPECT_EQ(CheckSizes(c.size, c.slots).error().Text(), c.error);
  }
  EXPECT_TRUE(CheckSizes(1, 1).has_value());
  EXPECT_TRUE(CheckSizes(kMaxQueueSize, kMaxQuerySlots).has_value());
}

class SenderTest : public ::testing::Test, public Session {
 protected:
  SenderTest() : Session({.token = "tok"}) {}
  void SetUp() override {
    ASSERT_TRUE(Start());
    api = std::shared_ptr<ApiClient>(client, &client->Queries);
  }
  std::vector<std::size_t> batchSizes() {
    std::vector<std::size_t> out;
    for (const auto& c : cloud.Calls(kQueries)) out.push_back(c.json.size());
    return out;
  }
  std::vector<api_client::Query> posted(std::size_t call) {
    return cloud.Calls(kQueries).at(call).As<std::vector<api_client::Query>>();
  }

  std::shared_ptr<ApiClient> api;
};

TEST_F(SenderTest, BatchesGrowAfterThreeFullOnes) {
  Queue q(1000, 20000, api);
  for (std::uint64_t id = 1; id <= 1000; ++id)
    ASSERT_EQ(q.dq->QueueQueryDigest(digest(id)), DigestQueued);
  for (int i = 0; i < 8; ++i) q.tick();
  q.tick();  // nothing left: no call
  q.stop();
  EXPECT_EQ(batchSizes(), (std::vector<std::size_t>{64, 64, 64, 128, 128, 128, 256, 168}));
  // In order, each once.
  std::uint64_t next = 1;
  for (std::size_t c = 0; c < 8; ++c) {
    for (const auto& r : posted(c)) EXPECT_EQ(r.Id, next++);
  }
  EXPECT_EQ(posted(0)[0], digest(1));
}

TEST_F(SenderTest, AFailureHalvesTheBatchAndKeepsWhatFitsHalfTheQueue) {
  Queue q(500, 20000, api);
  for (std::uint64_t id = 1; id <= 250; ++id) q.dq->QueueQueryDigest(digest(id));
  cloud.Script(kQueries, Fault{.status = 500, .times = 1});
  q.tick();  // 64 fail; 250 stay
  q.tick();  // 32 go
  q.tick();  // 32 go
  ASSERT_TRUE(cloud.WaitCalls(3, 10s));
  q.stop();  // the rest in one call
  EXPECT_EQ(batchSizes(), (std::vector<std::size_t>{64, 32, 32, 186}));
  EXPECT_EQ(posted(1)[0].Id, 1u);
}

TEST_F(SenderTest, AFailureWithMoreThanHalfTheQueuePendingForgetsIt) {
  Queue q(500, 20000, api);
  for (std::uint64_t id = 1; id <= 300; ++id) q.dq->QueueQueryDigest(digest(id));
  cloud.Script(kQueries, Fault{.status = 500, .times = 1});
  q.tick();
  q.tick();  // nothing pending: no call
  ASSERT_EQ(batchSizes(), (std::vector<std::size_t>{64}));
  // Forgotten: the digests are offered afresh.
  EXPECT_EQ(q.dq->QueueQueryDigest(digest(7)), DigestQueued);
  EXPECT_EQ(q.dq->QueueQueryDigest(digest(300)), DigestQueued);
  q.tick();
  q.stop();
  // Sent again: in one call or two, as the drain of a tick met them.
  std::vector<std::uint64_t> again;
  for (std::size_t c = 1; c < batchSizes().size(); ++c) {
    for (const auto& r : posted(c)) again.push_back(r.Id);
  }
  EXPECT_EQ(again, (std::vector<std::uint64_t>{7, 300}));
}

TEST_F(SenderTest, ObfuscationSendsNoDigestText) {
  Queue q(10, 10, api, 2);
  q.dq->QueueQueryDigest(digest(9));
  q.tick();
  q.stop();
  ASSERT_EQ(batchSizes().size(), 1u);
  EXPECT_EQ(posted(0)[0], (api_client::Query{9, 0, "", ""}));
}

TEST_F(SenderTest, ClosingTheQueueSendsEverythingInOneLastCall) {
  Queue q(500, 20000, api);
  for (std::uint64_t id = 1; id <= 300; ++id) q.dq->QueueQueryDigest(digest(id));
  q.dq->Close();
  q.tick();
  q.ended.Wait();  // ended without waiting for the ticks to close
  EXPECT_EQ(batchSizes(), (std::vector<std::size_t>{300}));
}

TEST_F(SenderTest, TicksEndingFirstStillSendPendingAndLaterDigests) {
  Queue q(500, 20000, api);
  for (std::uint64_t id = 1; id <= 100; ++id) q.dq->QueueQueryDigest(digest(id));
  cloud.Script(kQueries, Fault{.status = 500, .times = 1});
  q.tick();
  // The tick is taken, but its work may not have started: wait for its call
  // (64 fail, 100 stay pending) before anything closes, or the sender could
  // wake to a closed queue and send all 101 at once.
  ASSERT_TRUE(cloud.WaitCalls(1, 10s));
  q.ticks->Close();
  EXPECT_EQ(q.dq->QueueQueryDigest(digest(101)), DigestQueued);
  EXPECT_FALSE(q.ended.WaitFor(10ms, *std::make_shared<runtime::SystemClock>()));
  q.dq->Close();
  q.ended.Wait();
  ASSERT_EQ(batchSizes(), (std::vector<std::size_t>{64, 101}));
  EXPECT_EQ(posted(1).back().Id, 101u);
}

}  // namespace
}  // namespace qm::queries
