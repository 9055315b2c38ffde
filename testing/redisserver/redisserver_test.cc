/*
 * Tests the redis-server harness in two layers. Parsing and argument building (ParseCommandStats,
 * InfoField, Delta, BenchmarkArgs) are checked on fixed strings with no server. The live tests are
 * guarded by QM_NEED_REDIS and drive Client, Counts and RunBenchmark against a started server.
 * Most of them compare INFO commandstats taken before and after a workload, so their expected
 * figures include the earlier INFO call, which shows up in every later count.
 */
#include "testing/redisserver/redisserver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/needs/needs.h"

namespace qm::testing::redisserver {
namespace {

TEST(CommandStatsTest, SubcommandsCountForTheirCommand) {
  // The input mixes two subcommand rows, a row with no calls field, a row whose calls value is not
  // a number, and a line that is not a cmdstat row at all.
  const std::string info =
      "# Commandstats\r\n"
      "cmdstat_get:calls=12,usec=30,usec_per_call=2.50,rejected_calls=0,failed_calls=0\r\n"
      "cmdstat_config|get:calls=2,usec=9,usec_per_call=4.50,rejected_calls=0,failed_calls=0\r\n"
      "cmdstat_config|set:calls=1,usec=3,usec_per_call=3.00,rejected_calls=1,failed_calls=0\r\n"
      "cmdstat_zpopmin:calls=7,usec=1\r\n"
      "cmdstat_odd:usec=5,rejected_calls=4\r\n"  // no calls field: left out
      "cmdstat_bad:calls=x\r\n"
      "total_connections_received:5\r\n";
  // config is 3 because config|get (2) and config|set (1) add up; odd, bad and the connections
  // line yield no entry.
  const CommandCalls want = {{"config", 3}, {"get", 12}, {"zpopmin", 7}};
  EXPECT_EQ(ParseCommandStats(info), want);
  // Empty INFO text gives an empty map rather than an error.
  EXPECT_TRUE(ParseCommandStats("").empty());
}

TEST(CommandStatsTest, InfoFieldAndDelta) {
  const std::string info = "# Stats\r\ntotal_connections_received:41\r\ntotal_connections:9\r\n";
  EXPECT_EQ(InfoField(info, "total_connections_received"), "41");
  EXPECT_EQ(InfoField(info, "total_connections"), "9");
  // The name has to match the whole key before the colon, so "total" is not a prefix match for the
  // two longer keys.
  EXPECT_EQ(InfoField(info, "total"), std::nullopt);

  const CommandCalls before = {{"get", 5}, {"set", 2}};
  const CommandCalls after = {{"get", 9}, {"set", 2}, {"ping", 1}};
  // set is unchanged between the snapshots and is left out; ping was absent before, so it counts
  // from zero.
  const CommandCalls want = {{"get", 4}, {"ping", 1}};
  EXPECT_EQ(Delta(before, after), want);
}

TEST(BenchmarkArgsTest, OnlyTheOptionsGiven) {
  BenchmarkOptions o;
  o.requests = 200;
  o.clients = 2;
  // At their defaults, pipeline, data size, tests and password add no flags; -q always comes last.
  EXPECT_EQ(BenchmarkArgs(7000, o),
            (std::vector<std::string>{"redis-benchmark", "-h", "127.0.0.1", "-p", "7000", "-n",
                                      "200", "-c", "2", "-q"}));
  // Each non-default value adds its flag, in the order -P, -d, -t.
  o.pipeline = 16;
  o.dataSize = 100000;
  o.tests = "set,get";
  EXPECT_EQ(
      BenchmarkArgs(7000, o),
      (std::vector<std::string>{"redis-benchmark", "-h", "127.0.0.1", "-p", "7000", "-n", "200",
                                "-c", "2", "-P", "16", "-d", "100000", "-t", "set,get", "-q"}));
  // Reset so that only -a differs from the defaults.
  o = BenchmarkOptions{};
  o.password = "pw";
  EXPECT_EQ(BenchmarkArgs(7000, o),
            (std::vector<std::string>{"redis-benchmark", "-h", "127.0.0.1", "-p", "7000", "-n",
                                      "1000", "-c", "4", "-a", "pw", "-q"}));
}

// Each entry point (Start, ConnectLoopback, Dial) must reject an address that is not loopback.
TEST(RedisServerTest, RefusesAddressesOffThisMachine) {
  RedisServer s;
  RedisServer::Options o;
  o.binds = {"10.0.0.1"};
  EXPECT_FALSE(s.Start(o));
  EXPECT_FALSE(ConnectLoopback("192.0.2.1", 6379));
  EXPECT_FALSE(Client::Dial("8.8.8.8", 53));
}

class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guard comes before Start, so a missing binary never reaches the server start.
    QM_NEED_REDIS();
    auto st = server.Start();
    ASSERT_TRUE(st) << st.error().Text();
  }
  RedisServer server;
};

TEST_F(RealServerTest, ClientRepliesAndCounts) {
  auto c = Client::Dial("127.0.0.1", server.Port());
  ASSERT_TRUE(c) << c.error().Text();
  auto before = Counts(*c);
  ASSERT_TRUE(before) << before.error().Text();

  const std::string big(70000, 'v');  // read over several receives
  struct Case {
    std::vector<std::string_view> cmd;
    char kind;
    std::string str;
    int64_t integer;
    bool null;
  };
  // Each case checks kind, null flag and integer. GET of a missing key must come back as a nil
  // bulk string with null set and an empty str.
  const std::vector<Case> cases = {
      {{"SET", "k", big}, '+', "OK", 0, false}, {{"GET", "k"}, '$', big, 0, false},
      {{"GET", "missing"}, '$', "", 0, true},   {{"INCR", "n"}, ':', "", 1, false},
      {{"NOSUCHCOMMAND"}, '-', "", 0, false},
  };
  for (const Case& k : cases) {
    auto r = c->Do(k.cmd);
    ASSERT_TRUE(r) << k.cmd[0] << ": " << r.error().Text();
    EXPECT_EQ(r->kind, k.kind) << k.cmd[0];
    EXPECT_EQ(r->null, k.null) << k.cmd[0];
    EXPECT_EQ(r->integer, k.integer) << k.cmd[0];
    // An error reply's text comes from the server and is not compared.
    if (k.kind != '-') {
      EXPECT_EQ(r->str, k.str) << k.cmd[0];
    }
  }
  // MGET returns an array whose elements are Replies too; a missing key shows up as an element
  // with null set.
  auto arr = c->Do({"MGET", "n", "missing"});
  ASSERT_TRUE(arr);
  ASSERT_EQ(arr->elems.size(), 2u);
  EXPECT_EQ(arr->elems[0].str, "1");
  EXPECT_TRUE(arr->elems[1].null);

  auto after = Counts(*c);
  ASSERT_TRUE(after);
  // The first INFO is in the second one's figures; the unknown command is
  // in none.
  const CommandCalls want = {{"get", 2}, {"incr", 1}, {"info", 1}, {"mget", 1}, {"set", 1}};
  // get is 2 because the hit and the miss both count as calls.
  EXPECT_EQ(Delta(before->calls, after->calls), want);
  // No new connection was opened between the two counts; the client opened before the first one is
  // reused.
  EXPECT_EQ(after->connections, before->connections);
}

TEST_F(RealServerTest, BenchmarkRunsToItsEnd) {
  BenchmarkOptions o;
  o.requests = 300;
  o.clients = 3;
  o.tests = "set,get";
  auto out = RunBenchmark(server.Port(), o);
  ASSERT_TRUE(out) << out.error().Text();
  auto c = Client::Dial("127.0.0.1", server.Port());
  ASSERT_TRUE(c);
  auto counts = Counts(*c);
  ASSERT_TRUE(counts);
  // Each listed test sends the full request count, so set and get each reach 300 on a fresh
  // server.
  EXPECT_EQ(counts->calls["set"], 300u);
  EXPECT_EQ(counts->calls["get"], 300u);
}

TEST(RedisServerTest, PasswordIsRequiredOfEveryClient) {
  QM_NEED_REDIS();
  RedisServer server;
  RedisServer::Options so;
  so.password = "s3cret pw";
  ASSERT_TRUE(server.Start(so));
  auto anon = Client::Dial("127.0.0.1", server.Port());
  ASSERT_TRUE(anon);
  auto r = anon->Do({"PING"});
  ASSERT_TRUE(r);
  // Without AUTH the exchange itself succeeds, but the reply is an error.
  EXPECT_EQ(r->kind, '-') << r->str;
  // With a wrong password, Dial fails as a whole instead of returning a client.
  EXPECT_FALSE(Client::Dial("127.0.0.1", server.Port(), "wrong"));

  BenchmarkOptions o;
  o.requests = 100;
  o.clients = 2;
  o.tests = "ping";
  o.password = so.password;
  auto out = RunBenchmark(server.Port(), o);
  ASSERT_TRUE(out) << out.error().Text();
  auto c = Client::Dial("127.0.0.1", server.Port(), so.password);
  ASSERT_TRUE(c) << c.error().Text();
  auto counts = Counts(*c);
  ASSERT_TRUE(counts);
  // Each benchmark connection and this client authenticated once.
  EXPECT_GE(counts->calls["auth"], 3u);
  // "ping" runs the inline and the bulk form; the refused PING counts not.
  EXPECT_EQ(counts->calls["ping"], 200u);
}

TEST_F(RealServerTest, StopEndsTheServer) {
  // The port is saved before Stop so it can be probed and reused afterwards.
  const uint16_t port = server.Port();
  const int fd = server.Connect();
  ASSERT_GE(fd, 0);
  ::close(fd);
  server.Stop();
  // After Stop the port must refuse connections, which shows the process is gone.
  EXPECT_FALSE(ConnectLoopback("127.0.0.1", port));
  // A second server on an explicit port, stopped by its destructor.
  {
    RedisServer again;
    RedisServer::Options o;
    // Reusing the same port explicitly only works once the first server has released it.
    o.port = port;
    ASSERT_TRUE(again.Start(o));
    EXPECT_EQ(again.Port(), port);
  }
  // Leaving the scope ran the destructor, which must have stopped the second server as well.
  EXPECT_FALSE(ConnectLoopback("127.0.0.1", port));
}

}  // namespace
}  // namespace qm::testing::redisserver
