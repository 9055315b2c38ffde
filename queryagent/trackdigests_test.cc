#include "queryagent/trackdigests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "testing/fakecloud/fakecloud.h"

namespace qm::queryagent {
namespace {

using namespace std::chrono_literals;
using testing::fakecloud::kEvent;
using testing::fakecloud::Session;

const std::string P = "agents.qm_redis_query.";

class TrackTest : public ::testing::Test, public Session {
 protected:
  TrackTest() : Session({.token = "tok"}) {}
  void SetUp() override { ASSERT_TRUE(Start()); }
  void TearDown() override {
    stop();
    level.Reset();
  }
  void start(bool dryRun = false, DigestRateSettings s = {}) {
    task = runtime::Go("TrackSamplesDigests", [this, dryRun, s] {
      TrackSamplesDigests(std::shared_ptr<api_client::EventsAPI>(client, &client->Events), outcomes,
                          ticks, stats, 77, dryRun, s, level);
    });
  }
  void stop() {
    outcomes->Close();
    if (task.Joinable()) task.Join();
  }
  // An unbuffered tick is taken only after every outcome put before it has
  // been counted: unbuffered outcomes are taken one by one before it, and a
  // buffered queue is drained first.
  core::telemetry::Sample tick() {
    while (outcomes->Len() > 0) std::this_thread::yield();
    ticks->Send(clock.Now());
    return *stats->Recv();
  }
  // Unbuffered: runs of one, one put each; buffered: one run of n. Of the
  // clock's second, as the sample task puts them.
  void put(std::uint8_t v, std::uint32_t n = 1) {
    const std::int64_t sec =
        std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
    if (outcomes->Cap() == 0) {
      for (std::uint32_t i = 0; i < n; ++i) outcomes->Send({v, 1, sec});
      return;
    }
    outcomes->Send({v, n, sec});
  }

  // A bucket boundary: 1699999920 = 18888888 * 90.
  runtime::FakeClock clock{runtime::WallTime(1'699'999'920s)};
  runtime::ScopedClock useClock{clock};
  proto::redis::digestlevel::Level level;
  std::shared_ptr<OutcomeChan> outcomes = std::make_shared<OutcomeChan>(0);
  std::shared_ptr<TickChan> ticks = runtime::MakeChan<runtime::WallTime>(0);
  std::shared_ptr<StatsChan> stats = runtime::MakeChan<core::telemetry::Sample>(16);
  runtime::Task task;
};

// The outcome queue's capacity: 0 hands the outcomes over one by one, a
// buffered queue lets them arrive in runs taken with one wake-up.
class TrackRunsTest : public TrackTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  TrackRunsTest() { outcomes = std::make_shared<OutcomeChan>(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(OneByOneAndInRuns, TrackRunsTest, ::testing::Values(0, 64));

TEST_P(TrackRunsTest, CountsEveryOutcomeSinceTheStart) {
  auto mem = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput capture(mem);
  start();
  auto first = tick();
  EXPECT_EQ(first.Points.at(P + "digests.avg_tput").Value, 0);
  EXPECT_FALSE(first.Points.contains(P + "digests.high_rate"));

  put(SampleSent, 2);
  put(DigestSent);
  put(SampleImportant);
  put(9, 2);
  for (int round = 0; round < 2; ++round) {
    auto s = tick();
    EXPECT_EQ(s.Host, 77u);
    EXPECT_EQ(s.Timestamp, 1'699'999'920u);
    const std::pair<const char*, double> want[] = {
        {"samples_sent", 2},      {"samples_failedsend", 0},  {"samples_audit", 0},
        {"samples_important", 1}, {"samples_ratelimited", 0}, {"samples_dropped", 0},
        {"digests_sent", 1},      {"digests_discarded", 0},
    };
    for (auto [word, v] : want) {
      const auto& pt = s.Points.at(P + word + ".tput");
      EXPECT_EQ(pt.Value, v) << word;
      EXPECT_EQ(pt.Type, core::telemetry::kRunningTotal);
      EXPECT_EQ(pt.Name, P + word + ".tput");
    }
    EXPECT_EQ(s.Points.size(), 9u);
  }
  EXPECT_NE(mem->Text().find("Unknown Sample status sent to TrackSamplesDigests 9"),
            std::string::npos)
      << mem->Text();
}

TEST_P(TrackRunsTest, LastingHighDigestRateRaisesTheLevelOnce) {
  start();
  auto second = [&](std::int64_t bucket, std::int64_t s) {
    clock.Set(runtime::WallTime(1'699'999'920s + std::chrono::seconds(bucket * 90 + s)));
    put(DigestSent, 20);
    put(SampleSent);  // other outcomes make the second active but add no rate
    return tick();
  };
  for (std::int64_t b = 0; b < 4; ++b) {
    for (std::int64_t s = 0; s < 90; ++s) {
      auto smp = second(b, s);
      ASSERT_FALSE(smp.Points.contains(P + "digests.high_rate")) << b << " " << s;
      ASSERT_LT(smp.Points.at(P + "digests.avg_tput").Value, 10);
    }
  }
  EXPECT_EQ(level.Position(), 0);
  auto raised = second(4, 0);
  EXPECT_EQ(raised.Points.at(P + "digests.high_rate").Value, 1);
  EXPECT_EQ(raised.Points.at(P + "digests.avg_tput").Value, 20);
  EXPECT_EQ(level.Position(), 1);
  // The new detector starts from nothing; the level rises no further.
  for (std::int64_t s = 1; s < 5; ++s) {
    auto later = second(4, s);
    EXPECT_EQ(later.Points.at(P + "digests.avg_tput").Value, 0);
    EXPECT_FALSE(later.Points.contains(P + "digests.high_rate"));
  }
  auto events = cloud.Calls(kEvent);
  ASSERT_EQ(events.size(), 1u);
  auto e = events[0].As<api_client::Event>();
  EXPECT_EQ(e.Type, "High Distinct Query Rate");
  EXPECT_EQ(e.Host, 77u);
  EXPECT_EQ(e.Group, "system");
  EXPECT_EQ(e.Level, "warn");
  EXPECT_EQ(e.Metric, "agents.qm_redis_query.digests.avg_tput");
  EXPECT_EQ(e.UUID.size(), 32u);
  EXPECT_EQ(e.Message,
            "High distinct query rate detected at ~20.0 new queries / sec. The digest level has "
            "been increased in the agent to limit the number of distinct queries. Please contact "
            "Quillmoor for support.");
}

// The writer still busy in the second before the tick: the tick's Sample
// waits until that second is settled, and no longer than settleWait.
TEST_F(TrackTest, ATickWaitsUntilItsSecondIsSettled) {
  outcomes = std::make_shared<OutcomeChan>(16);
  start();
  const std::int64_t sec =
      std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  auto settle = [&](std::int64_t s) {
    if (outcomes->Settle(s)) outcomes->Send({0, 0, s});
  };
  settle(sec);
  put(SampleSent, 2);
  ticks->Send(clock.Now() + 1s);
  put(SampleDropped, 3);  // still of the second before the tick
  EXPECT_EQ(stats->Len(), 0u);
  outcomes->Send({SampleDropped, 5, sec + 1});  // of the tick's own second
  settle(sec + 1);
  auto s = stats->Recv();
  EXPECT_EQ(s->Points.at(P + "samples_sent.tput").Value, 2);
  EXPECT_EQ(s->Points.at(P + "samples_dropped.tput").Value, 3);

  // A writer that never settles holds the tick for settleWait only.
  ticks->Send(clock.Now() + 2s);
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(stats->Len(), 0u);
  clock.Advance(500ms);
  s = stats->Recv();
  EXPECT_EQ(s->Points.at(P + "samples_dropped.tput").Value, 8);
}

TEST_F(TrackTest, WithoutAutolimitTheRateIsOnlyReported) {
  start(false, {.maxAvgDigestRate = 1, .autolimit = false});
  for (std::int64_t b = 0; b < 5; ++b) {
    clock.Set(runtime::WallTime(1'699'999'920s + std::chrono::seconds(b * 90)));
    put(DigestSent, 2);
    tick();
  }
  auto s = tick();
  EXPECT_EQ(s.Points.at(P + "digests.high_rate").Value, 1);
  EXPECT_EQ(level.Position(), 0);
  EXPECT_TRUE(cloud.Calls(kEvent).empty());
}

TEST_F(TrackTest, DryRunCountsButSendsNoSample) {
  start(true);
  put(DigestSent);
  ticks->Send(clock.Now());
  stop();
  EXPECT_EQ(stats->Len(), 0u);
}

TEST(DigestRateTest, ZeroOrBelowIsRefused) {
  for (double r : {0.0, -1.0, std::nan("")}) {
    auto s = CheckDigestRate(r);
    ASSERT_FALSE(s.has_value()) << r;
    EXPECT_EQ(s.error().Text().rfind("max-avg-digest-rate must be above 0, not ", 0), 0u);
  }
  EXPECT_TRUE(CheckDigestRate(2.5).has_value());
}

}  // namespace
}  // namespace qm::queryagent
