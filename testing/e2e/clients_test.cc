// Real clients, each writing as real applications do: redis-py pipelines
// that outrun their replies, with and without a transaction, values of
// 100 KB and values whose text reads as commands, redis-cli --pipe, one
// bulk MSET of megabytes, deep redis-benchmark pipelines and a client that
// writes while it reads. Their
// traffic is captured on lo and replayed through the real sniffer and Redis
// handler in every capture mode: each mode must count what the server ran,
// command for command, and never a command nobody sent. The same again on a
// loopback cut to a real network's segments (MTU 1500, no offload).
#include "testing/redisserver/clients/clients.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/e2e/server_test.h"
#include "testing/frames/frames.h"
#include "testing/needs/needs.h"
#include "testing/netns/netns.h"
#include "testing/redisserver/redisserver.h"
#include "testing/redisserver/replay/dump.h"
#include "testing/redisserver/replay/replay.h"

namespace qm::testing::e2e {
namespace {

namespace sn = proto::tcp::sniffer;
using redisserver::clients::Load;
using redisserver::replay::Replay;
using redisserver::replay::Summary;

Load Client(std::string name, std::string kind, int commands, int valueSize = 16,
            bool commandText = false) {
  Load l;
  l.name = std::move(name);
  l.kind = std::move(kind);
  l.commands = commands;
  l.valueSize = valueSize;
  l.commandText = commandText;
  return l;
}

Load Benchmark(std::string name, int requests, int clients, int pipeline, int valueSize) {
  Load l = Client(std::move(name), "benchmark", requests, valueSize);
  l.clients = clients;
  l.pipeline = pipeline;
  return l;
}

// Nothing made up from value bytes: no digest of a command cut short.
void ExpectNoMadeUpCommands(const std::string& what, const Summary& s) {
  for (const auto& [id, q] : s.queries) {
    EXPECT_EQ(q.digest.find("invalidargcount"), std::string::npos)
        << what << ": " << q.count << " x " << q.digest;
  }
}

// Replays `file` through the sniffer and Redis handler once in each capture
// mode and gives each run's summary to `check`.
void ReplayInEveryMode(const std::string& file, const std::string& binding,
                       const std::function<void(const std::string&, const Summary&)>& check) {
  for (const auto& [mode, name] :
       {std::pair{sn::CapSync, "sync"}, {sn::CapAsync, "async"}, {sn::CapAuto, "auto"}}) {
    redisserver::replay::Options o;
    o.file = file;
    o.binding = binding;
    o.mode = mode;
    auto r = Replay::Start(o);
    ASSERT_TRUE(r) << r.error().Text();
    check(name, (*r)->Wait());
  }
}

class ClientsTest : public ServerTest, public ::testing::WithParamInterface<Load> {
 protected:
  void SetUp() override {
    QM_NEED(redisserver::clients::Problem());
    ServerTest::SetUp();
  }

  // Captures the load's traffic to a file, then replays the file in each
  // capture mode and compares with what the server ran.
  void CaptureAndReplay(const Load& load) {
    const std::string file = (dir_ / "clients.pcap").string();
    redisserver::replay::LiveDump dump;
    ASSERT_TRUE(dump.Start(file, redisserver::replay::ServerFilter("127.0.0.1", server_.Port())));
    const redisserver::ServerCounts before = Counts();
    auto ran = redisserver::clients::Run(load, "127.0.0.1", server_.Port());
    ASSERT_TRUE(ran) << ran.error().Text();
    const redisserver::ServerCounts after = Counts();
    ASSERT_EQ(dump.Stop(), 0u) << "the capture file misses frames; its counts would not be exact";
    const redisserver::CommandCalls calls = RanBetween(before, after);
    ASSERT_FALSE(calls.empty());
    const uint64_t connections = after.connections - before.connections;

    ReplayInEveryMode(file, server_.Addr(), [&](const std::string& mode, const Summary& s) {
      const std::string what = load.name + ", capture-mode " + mode;
      ExpectAsServer(what, s, calls, connections, 0);
      ExpectNoMadeUpCommands(what, s);
    });
  }
};

std::string NameOf(const ::testing::TestParamInfo<Load>& i) {
  std::string n = i.param.name;
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

using ClientsOnLoopback = ClientsTest;

TEST_P(ClientsOnLoopback, EveryCaptureModeCountsWhatTheServerRan) { CaptureAndReplay(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Clients, ClientsOnLoopback,
    ::testing::Values(
        Client("pipeline of 20000 SETs", "pipeline", 20000),
        Client("transaction of 5000 SETs", "transaction", 5000),
        Client("pipeline of 5 SETs of 100 KB", "pipeline", 5, 100000),
        Client("pipeline of 90 SETs of command text", "pipeline", 90, 57000, true),
        Client("transaction of 20 SETs of command text", "transaction", 20, 57000, true),
        Client("writer that reads meanwhile", "stream", 20000),
        Client("writer that reads meanwhile, command text", "stream", 400, 3000, true),
        Client("mass insertion", "mass", 20000),
        Client("one MSET of 100000 keys", "bulk", 100000),
        Benchmark("benchmark P5000 d100", 20000, 2, 5000, 100)),
    NameOf);

// The same clients where lo has a real network's MTU and no offload, in a
// network namespace of the test's own (the server, the clients and the
// capture all run there).
class ClientsOnAWire : public ClientsTest {
 protected:
  void SetUp() override {
    QM_NEED_CAPTURE();
    QM_NEED_PROGRAM("ip");
    QM_NEED_PROGRAM("ethtool");
    ASSERT_EQ(net_.Enter(), "");
    ASSERT_EQ(netns::CutLoLikeAWire(1500), "");
    ClientsTest::SetUp();
  }
  void TearDown() override {
    ClientsTest::TearDown();
    // The server lives in the namespace: gone before the thread goes home.
    server_.Stop();
  }

 private:
  netns::PrivateNetwork net_;
};

TEST_P(ClientsOnAWire, EveryCaptureModeCountsWhatTheServerRan) { CaptureAndReplay(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Clients, ClientsOnAWire,
    ::testing::Values(Client("pipeline of 5000 SETs", "pipeline", 5000),
                      Client("transaction of 2000 SETs", "transaction", 2000),
                      Client("pipeline of 5 SETs of 100 KB", "pipeline", 5, 100000),
                      Client("pipeline of 30 SETs of command text", "pipeline", 30, 57000, true),
                      Client("writer that reads meanwhile", "stream", 10000),
                      Client("mass insertion", "mass", 10000),
                      Client("one MSET of 100000 keys", "bulk", 100000),
                      Benchmark("benchmark P1000 d100", 20000, 2, 1000, 100)),
    NameOf);

// What a client that writes a whole pipeline before it reads does to the
// stream on lo: the server's replies stall once the client's receive window
// is full, the kernel packs the writes that follow into segments of 54 KB,
// and the first of them ends inside a command. Every segment after it
// continues that command's stream, with no reply for megabytes.
TEST(ClientsFixtureTest, SegmentsBehindAnIncompleteCommandAreReadBeforeAnyBound) {
  constexpr int kCommands = 80000;
  std::string pipeline;
  for (int i = 0; i < kCommands; ++i) {
    const std::string key = runtime::Format("clients:key:%d", i);
    const std::string value = runtime::Format("value:%08d:v", i);
    pipeline += runtime::Format("*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", key.size(), key,
                                value.size(), value);
  }
  frames::Conversation c({"127.0.0.1", 40000}, {"127.0.0.1", 6379});
  c.Handshake();
  // The first write ends 13 bytes into a command; the rest comes in 54 KB
  // segments before any reply.
  const size_t first = pipeline.find("*3", 6000) + 13;
  c.Request(std::string_view(pipeline).substr(0, first));
  c.Request(std::string_view(pipeline).substr(first), 54784);
  std::string replies;
  for (int i = 0; i < kCommands; ++i) replies += "+OK\r\n";
  c.Reply(replies, 65000);
  c.Close();
  const auto dir =
      std::filesystem::temp_directory_path() / runtime::Format("qm-e2e-fixture-%d", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "held.pcap").string();
  ASSERT_TRUE(frames::WritePcap(file, c));
  ReplayInEveryMode(file, "127.0.0.1:6379", [&](const std::string& mode, const Summary& s) {
    EXPECT_EQ(s.events, uint64_t(kCommands)) << "capture-mode " << mode;
    EXPECT_EQ(s.verbs.size(), 1u) << "capture-mode " << mode;
  });
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace qm::testing::e2e
