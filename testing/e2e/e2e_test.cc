// The whole capture path against a real redis-server on loopback: traffic
// from redis-benchmark is captured live on lo by the real sniffer and Redis
// handler and, from a capture file written at the same time, replayed
// through the file sniffer. What the agent reports must match what the
// server says it did.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "core/digest/redis/table.h"
#include "proto/redis/resp.h"
#include "runtime/clock.h"
#include "runtime/format.h"
#include "runtime/task.h"
#include "testing/e2e/server_test.h"
#include "testing/needs/needs.h"
#include "testing/redisserver/redisserver.h"
#include "testing/redisserver/replay/dump.h"
#include "testing/redisserver/replay/replay.h"

namespace qm::testing::e2e {
namespace {

using namespace std::chrono_literals;
using proto::tcp::sniffer::CapAsync;
using proto::tcp::sniffer::CapAuto;
using proto::tcp::sniffer::CapSync;
using proto::tcp::sniffer::CapSyncMode;
using redisserver::BenchmarkOptions;
using redisserver::CommandCalls;
using redisserver::ServerCounts;
using redisserver::replay::LiveDump;
using redisserver::replay::Replay;
using redisserver::replay::Summary;

BenchmarkOptions Bench(int requests, int clients, int pipeline, int dataSize, std::string tests) {
  BenchmarkOptions b;
  b.requests = requests;
  b.clients = clients;
  b.pipeline = pipeline;
  b.dataSize = dataSize;
  b.tests = std::move(tests);
  return b;
}

redisserver::replay::Options Source(std::string file, std::string device, std::string binding,
                                    CapSyncMode mode) {
  redisserver::replay::Options o;
  o.file = std::move(file);
  o.device = std::move(device);
  o.binding = std::move(binding);
  o.mode = mode;
  return o;
}

struct Traffic {
  std::string name;
  BenchmarkOptions bench;
  CapSyncMode liveMode;
  CapSyncMode fileMode;
};

class E2eTest : public ServerTest, public ::testing::WithParamInterface<Traffic> {};

TEST_P(E2eTest, EventsMatchTheServersCommandStats) {
  const Traffic& t = GetParam();
  const std::string binding = server_.Addr();
  const std::string file = (dir_ / "traffic.pcap").string();
  const std::string filter = redisserver::replay::ServerFilter("127.0.0.1", server_.Port());

  LiveDump dump;
  ASSERT_TRUE(dump.Start(file, filter));
  auto live = Replay::Start(Source("", "lo", binding, t.liveMode));
  ASSERT_TRUE(live) << live.error().Text();

  const ServerCounts before = Counts();
  auto out = redisserver::RunBenchmark(server_.Port(), t.bench);
  ASSERT_TRUE(out) << out.error().Text();
  const ServerCounts after = Counts();
  CommandCalls calls = RanBetween(before, after);
  const uint64_t connections = after.connections - before.connections;
  ASSERT_GT(connections, 0u);
  if (t.bench.tests.empty()) {
    ASSERT_TRUE(calls.contains("zpopmin")) << "the default set runs ZPOPMIN";
  }
  uint64_t wantEvents = 0;
  for (const auto& [verb, n] : calls) {
    if (core::digest::redis::redisCmdMap().contains(verb)) wantEvents += n;
  }

  // Every reply and close is already on the wire; wait until the sniffer
  // has seen them, within a bound.
  Replay& r = **live;
  runtime::Clock& clock = runtime::GetClock();
  const auto deadline = clock.Steady() + 10s;
  while ((r.Events() < wantEvents || r.Closed() < connections) && clock.Steady() < deadline) {
    if (r.Finished().WaitFor(20ms)) break;
  }
  r.Stop();
  const Summary liveSummary = r.Wait();
  const uint64_t dumpDropped = dump.Stop();
  EXPECT_TRUE(liveSummary.statsKnown);
  EXPECT_GT(liveSummary.frames, 0u);
  ExpectAsServer("live " + t.name, liveSummary, calls, connections, liveSummary.dropped);

  auto replayed = Replay::Start(Source(file, "", binding, t.fileMode));
  ASSERT_TRUE(replayed) << replayed.error().Text();
  const Summary fileSummary = (*replayed)->Wait();
  EXPECT_TRUE(fileSummary.statsKnown);
  EXPECT_GT(fileSummary.frames, 0u);
  ExpectAsServer("file " + t.name, fileSummary, calls, connections, dumpDropped);

  if (t.bench.dataSize >= 100000 && liveSummary.dropped == 0) {
    // The values were rebuilt whole from their many segments, or, too long
    // to hold, passed over with their length in the text.
    const bool held = t.bench.dataSize <= proto::redis::kMaxBulkLen;
    const std::string cut = runtime::Format("...[%d bytes]", t.bench.dataSize);
    bool sawBigSet = false;
    for (const auto& [id, q] : liveSummary.queries) {
      if (q.verb != "set") continue;
      sawBigSet = sawBigSet || (held ? q.text.size() > size_t(t.bench.dataSize)
                                     : q.text.ends_with(cut) && q.text.size() < 100);
    }
    EXPECT_TRUE(sawBigSet);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Benchmark, E2eTest,
    ::testing::Values(Traffic{"plain", Bench(2000, 4, 1, 0, ""), CapAuto, CapSync},
                      Traffic{"pipelined", Bench(4000, 4, 16, 0, ""), CapAsync, CapAuto},
                      Traffic{"big values", Bench(200, 2, 1, 100000, "set,get"), CapSync, CapAsync},
                      Traffic{"values too long to hold", Bench(200, 2, 1, 200000, "set,get"),
                              CapAuto, CapSync}),
    [](const ::testing::TestParamInfo<Traffic>& i) {
      std::string n = i.param.name;
      for (char& c : n) {
        if (c == ' ') c = '_';
      }
      return n;
    });

}  // namespace
}  // namespace qm::testing::e2e
