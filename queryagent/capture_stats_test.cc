#include "queryagent/capture_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/task.h"

namespace qm::queryagent {
namespace {

namespace sn = proto::tcp::sniffer;

runtime::WallTime At(int64_t s) { return runtime::WallTime(std::chrono::seconds(s)); }

TEST(SampleSnifferEvents, CountsSinceStartAndTracked) {
  auto events = runtime::MakeChan<sn::ConnectionState>(16);
  auto ticks = runtime::MakeChan<runtime::WallTime>(4);
  auto stats = runtime::MakeChan<core::telemetry::Sample>(4);
  for (auto e : {sn::ConnOpenSyn, sn::ConnOpenSyn, sn::ConnOpenSyn, sn::ConnCloseFin,
                 sn::ConnCloseLru, sn::ConnEncrypted}) {
    events->Send(e);
  }
  CaptureStatsSettings cfg;
  cfg.hostId = 5;
  // Events first, then one tick, then the end of the events.
  runtime::Task t = runtime::Go("sniffer-events", [&] { SampleSnifferEvents(events, ticks, stats, cfg); });
  while (events->Len() > 0) std::this_thread::yield();
  ticks->Send(At(77));
  auto s = stats->Recv();
  ASSERT_TRUE(s);
  events->Close();
  t.Join();
  EXPECT_EQ(s->Host, 5u);
  EXPECT_EQ(s->Timestamp, 77u);
  const std::string p = "agents.qm_redis_query.connections";
  EXPECT_EQ(s->Points.size(), 10u);
  EXPECT_EQ(s->Points[p + ".open.syn.tput"].Value, 3);
  EXPECT_EQ(s->Points[p + ".close.fin.tput"].Value, 1);
  EXPECT_EQ(s->Points[p + ".close.lru.tput"].Value, 1);
  EXPECT_EQ(s->Points[p + ".encrypted.tput"].Value, 1);
  EXPECT_EQ(s->Points[p + ".tracked.count"].Value, 1);
  EXPECT_EQ(s->Points[p + ".tracked.count"].Type, 'g');
}

TEST(SamplePacketStats, WaitsForItsSnifferAndEndsWhenItLeaves) {
  // Never registered: every tick passes without a sample, until the ticks end.
  auto sniffer = std::make_shared<sn::TcpConnectionSniffer>(nullptr);
  sniffer->device = "\\Device\\NPF_{ABC}";
  auto ticks = runtime::MakeChan<runtime::WallTime>(4);
  auto stats = runtime::MakeChan<core::telemetry::Sample>(4);
  ticks->Send(At(1));
  ticks->Send(At(2));
  ticks->Close();
  SamplePacketStats(sniffer->device, sniffer, ticks, stats, true, CaptureStatsSettings{});
  EXPECT_EQ(stats->Len(), 0u);
}

TEST(SampleLoginFailureEvents, ZeroEverySecondAndDoneAtTheClose) {
  auto ticks = runtime::MakeChan<runtime::WallTime>(4);
  auto stats = runtime::MakeChan<core::telemetry::Sample>(4);
  auto logins = runtime::MakeChan<LoginEvent>(4);
  auto done = runtime::MakeChan<int>(0);
  ticks->Send(At(3));
  runtime::Task t = runtime::Go("logins", [&] {
    SampleLoginFailureEvents(ticks, stats, logins, done, CaptureStatsSettings{});
  });
  auto s = stats->Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Points.size(), 3u);
  for (const auto& [name, sp] : s->Points) {
    EXPECT_EQ(sp.Value, 0) << name;
    EXPECT_EQ(sp.Type, 'g') << name;
  }
  logins->Close();
  EXPECT_FALSE(done->Recv());  // closed
  t.Join();
}

}  // namespace
}  // namespace qm::queryagent
