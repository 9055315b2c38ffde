// The program with its defaults over a capture file of real clients that
// write as applications do (redis-py pipelines that outrun their replies,
// values whose text reads as commands, a writer that reads meanwhile): its
// per-verb telemetry is what the server ran, and no verb nobody sent.
#include "testing/redisserver/clients/clients.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/digest/redis/table.h"
#include "testing/agent/capture_test.h"
#include "testing/needs/needs.h"
#include "testing/redisserver/redisserver.h"
#include "testing/redisserver/replay/dump.h"

namespace qm::testing::agent {
namespace {

using redisserver::clients::Load;

Load Client(std::string kind, int commands, int valueSize, bool commandText) {
  Load l;
  l.name = kind;
  l.kind = std::move(kind);
  l.commands = commands;
  l.valueSize = valueSize;
  l.commandText = commandText;
  return l;
}

using ClientsCaptureTest = CaptureTest;

TEST_F(ClientsCaptureTest, CaptureFileOfRealClientsCountsWhatTheServerRan) {
  QM_NEED_REDIS();
  QM_NEED_CAPTURE();
  QM_NEED(redisserver::clients::Problem());
  redisserver::RedisServer server;
  // The test's own INFO calls go to 127.0.0.2, which the capture does not see.
  redisserver::RedisServer::Options so;
  so.binds = {"127.0.0.1", "127.0.0.2"};
  ASSERT_TRUE(server.Start(so));
  auto monitor = redisserver::Client::Dial("127.0.0.2", server.Port());
  ASSERT_TRUE(monitor);

  const std::string file = Path("clients.pcap");
  redisserver::replay::LiveDump dump;
  ASSERT_TRUE(dump.Start(file, redisserver::replay::ServerFilter("127.0.0.1", server.Port())));
  auto before = redisserver::Counts(*monitor);
  ASSERT_TRUE(before);
  for (const Load& l :
       {Client("pipeline", 10000, 16, false), Client("transaction", 2000, 16, false),
        Client("pipeline", 30, 57000, true), Client("stream", 5000, 16, false)}) {
    auto ran = redisserver::clients::Run(l, "127.0.0.1", server.Port());
    ASSERT_TRUE(ran) << ran.error().Text();
  }
  auto after = redisserver::Counts(*monitor);
  ASSERT_TRUE(after);
  ASSERT_EQ(dump.Stop(), 0u) << "the capture file misses frames; its counts would not be exact";
  redisserver::CommandCalls calls = redisserver::Delta(before->calls, after->calls);
  // The first INFO is in the second one's figures; both went to 127.0.0.2.
  ASSERT_GE(calls["info"], 1u);
  if (--calls["info"] == 0) calls.erase("info");

  Telemetry t;
  ASSERT_TRUE(t.Start());
  Process p;
  ASSERT_TRUE(p.Start(Agent("clients", server.Addr(), t, {"--dump-file=" + file})));
  ASSERT_EQ(Finish(p, t), 0) << p.Output();

  const auto& table = core::digest::redis::redisCmdMap();
  const auto verbs = t.Sums("host.verbs.", ".tput");
  uint64_t wantEvents = 0;
  for (const auto& [verb, n] : calls) {
    auto it = verbs.find(verb);
    const uint64_t got = it == verbs.end() ? 0 : std::llround(it->second);
    EXPECT_EQ(got, table.contains(verb) ? n : 0) << verb;
    if (table.contains(verb)) wantEvents += n;
  }
  for (const auto& [verb, v] : verbs) {
    EXPECT_TRUE(calls.contains(verb)) << verb << ": " << v << " the server never ran";
  }
  EXPECT_EQ(std::llround(t.Sum("host.totals.queries.tput")), int64_t(wantEvents));
}

}  // namespace
}  // namespace qm::testing::agent
