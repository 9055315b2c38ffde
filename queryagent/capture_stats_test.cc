#include "queryagent/capture_stats.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "proto/redis/conn.h"
#include "proto/tcp/sniffer/devices/netdevice.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "testing/needs/needs.h"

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
  runtime::Task t =
      runtime::Go("sniffer-events", [&] { SampleSnifferEvents(events, ticks, stats, cfg); });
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

// A TCP server socket on 127.0.0.1 with one client connected to it.
struct LoopbackPair {
  int listener = -1, client = -1, server = -1;
  uint16_t port = 0;

  LoopbackPair() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
  }
  bool Connect() {
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    server = ::accept(listener, nullptr, nullptr);
    return server >= 0;
  }
  static bool Write(int fd, std::string_view text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  ~LoopbackPair() {
    for (int fd : {client, server, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Hands the tick of second `s` to a task blocked on the unbuffered `ticks`
// within `bound`; false when the task no longer takes ticks.
bool Tick(TickChan& ticks, int64_t s, runtime::Duration bound = std::chrono::seconds(10)) {
  runtime::Clock& clock = runtime::GetClock();
  const runtime::SteadyTime deadline = clock.Steady() + bound;
  while (!ticks.TrySend(At(s))) {
    if (clock.Steady() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A real sniffer on lo: no sample while it has not registered, its
// counters once it runs, and the task ends at the first tick after the
// sniffer has left the registry although the ticks go on.
TEST(SamplePacketStats, FollowsARunningSniffer) {
  QM_NEED_CAPTURE();
  LoopbackPair pair;
  ASSERT_NE(pair.port, 0);
  auto dev = sn::DenormalizeBindings("127.0.0.1:" + std::to_string(pair.port), false, true, "lo");
  ASSERT_FALSE(dev.Err);
  auto events = runtime::MakeTicketChan<proto::query::QueryEventPtr>(64);
  sn::TcpConnectionHandlerFactory factory =
      [events]() -> std::unique_ptr<sn::TcpConnectionHandler> {
    auto h = std::make_unique<proto::redis::RedisConnectionState>(events);
    h->OnClear();
    return h;
  };
  auto made = sn::NewTcpConnectionSniffer(dev, 1 << 20, 65552, 0, 0, 0, 0, factory, false);
  ASSERT_TRUE(made) << made.error().Text();
  std::shared_ptr<sn::TcpConnectionSniffer> sniffer = *made;

  // Unbuffered: a tick's Send returns once the task has taken it, so the
  // pass of the tick before is over.
  auto ticks = runtime::MakeChan<runtime::WallTime>(0);
  auto stats = runtime::MakeChan<core::telemetry::Sample>(16);
  CaptureStatsSettings cfg;
  cfg.hostId = 9;
  runtime::Task task = runtime::Go(
      "packet-stats", [&] { SamplePacketStats("lo", sniffer, ticks, stats, false, cfg); });
  // The fourth tick is taken only once the third's pass is over.
  for (int64_t s = 1; s <= 4; ++s) ASSERT_TRUE(Tick(*ticks, s)) << "ended before its sniffer ran";
  EXPECT_EQ(stats->Len(), 0u) << "a sample before the sniffer ran";

  runtime::Task run = runtime::Go("sniffer", [sniffer] { (void)sniffer->Run(100); });
  runtime::Clock& clock = runtime::GetClock();
  const runtime::SteadyTime deadline = clock.Steady() + std::chrono::seconds(10);
  while (!sniffer->GetPacketStats() && clock.Steady() < deadline) std::this_thread::yield();
  ASSERT_TRUE(sniffer->GetPacketStats()) << "the sniffer never registered";
  // Other traffic on lo can fill the ring before the filter is set; those
  // drops are the kernel's count from before, not this exchange's.
  const double droppedBefore = sniffer->GetPacketStats()->Dropped;

  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(LoopbackPair::Write(pair.client, "*1\r\n$4\r\nPING\r\n"));
  ASSERT_TRUE(LoopbackPair::Write(pair.server, "+PONG\r\n"));

  // Ticks until the handshake and the exchange have been read.
  const std::string d = "agents.all.libpcap.lo";
  core::telemetry::Sample last;
  int64_t second = 5;
  while (clock.Steady() < deadline) {
    ASSERT_TRUE(Tick(*ticks, second));
    // The pass of the fourth tick may find the sniffer already registered:
    // its sample is older than the tick just given.
    std::optional<core::telemetry::Sample> got;
    do {
      got = stats->Recv();
      ASSERT_TRUE(got);
    } while (got->Timestamp < static_cast<uint64_t>(second));
    ++second;
    last = std::move(*got);
    if (last.Points[d + ".packets_captured.tput"].Value >= 4 &&
        last.Points[d + ".connections_tracked.count"].Value == 1) {
      break;
    }
  }
  EXPECT_EQ(last.Host, 9u);
  EXPECT_EQ(last.Timestamp, static_cast<uint64_t>(second - 1));
  EXPECT_GE(last.Points[d + ".packets_captured.tput"].Value, 4);
  EXPECT_GE(last.Points[d + ".packets_received.tput"].Value,
            last.Points[d + ".packets_captured.tput"].Value);
  EXPECT_EQ(last.Points[d + ".packets_dropped.tput"].Value, droppedBefore);
  EXPECT_EQ(last.Points[d + ".connections_tracked.count"].Value, 1);
  EXPECT_EQ(last.Points[d + ".connections_tracked.count"].Type, core::telemetry::kGauge);
  EXPECT_EQ(last.Points[d + ".packets_captured.tput"].Type, core::telemetry::kRunningTotal);

  sn::nukeAllSniffers();
  run.Join();
  ASSERT_TRUE(Tick(*ticks, second));
  task.Join();  // ended by itself: the ticks were never closed
  EXPECT_EQ(stats->Len(), 0u) << "a sample after the sniffer left";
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
