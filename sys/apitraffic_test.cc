/*
 * Drives GetApiTraffic with real client traffic and fixed ticks, then compares each sample's
 * points by name, value and type. The first test sends three requests through a test cloud and
 * expects totals, growth counts and per-segment bytes on the first tick. On the second, quiet tick
 * it expects the same totals without the growth counts. The second test checks that a request to
 * "/" still yields a per-segment point, with an empty segment name.
 */
#include "sys/apitraffic.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api-client/client.h"
#include "testing/fakecloud/fakecloud.h"

namespace qm::sys {
namespace {

using core::telemetry::Sample;

// Keys each point by name, and checks that the map key matches the point's own Name.
std::map<std::string, std::pair<double, char>> points(const Sample& s) {
  std::map<std::string, std::pair<double, char>> m;
  for (const auto& [k, p] : s.Points) {
    EXPECT_EQ(k, p.Name);
    // The expectations below spell kRunningTotal as 'd' and kCount as 'c'.
    m[k] = {p.Value, static_cast<char>(p.Type)};
  }
  return m;
}

TEST(GetApiTraffic, TotalsGrowthAndEndpoints) {
  testing::fakecloud::Session session({.token = "tok"});
  ASSERT_TRUE(session.Start());
  ASSERT_TRUE(session.client->Agents.CheckIn(1, "a", 1, "v", 0, "", 0, {}).Ok());
  api_client::Event e{.UUID = "u"};
  ASSERT_TRUE(session.client->Events.Create(e).Ok());
  // Counted whatever the answer: the endpoint names are scrubbed.
  session.client->makeRequest("POST", "/Hosts-V2/x", "", api_client::Json::object(), nullptr);
  auto calls = session.cloud.Calls();
  ASSERT_EQ(calls.size(), 3u);
  // Each call's raw size is what the client counts as bytes sent to that endpoint.
  double hosts = calls[0].raw.size(), events = calls[1].raw.size(), odd = calls[2].raw.size();

  auto stats = runtime::MakeChan<Sample>(4);
  auto ticks = runtime::MakeChan<runtime::WallTime>(4);
  auto st = checkin::Start("GetApiTraffic");
  ticks->Send(core::ts::Time(1000));
  // With no request between the ticks, both totals stay flat, so the second sample has no growth
  // counts.
  ticks->Send(core::ts::Time(1001));  // nothing sent in between
  ticks->Close();
  GetApiTraffic(stats, 42, "qm-redis-query", ticks, *st);

  // "qm-redis-query" scrubs to "qm_redis_query" in the metric prefix.
  const std::string p = "agents.qm_redis_query.api.";
  auto first = stats->TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Host, 42u);
  EXPECT_EQ(first->Timestamp, 1000u);
  const double all = hosts + events + odd;
  // "/Hosts-V2/x" has the first segment "Hosts-V2", which scrubs to "hosts_v2".
  std::map<std::string, std::pair<double, char>> want = {
      {p + "total.req_count", {3, 'd'}},
      {p + "total.bytes_sent", {all, 'd'}},
      {"agents.all.api.total.req_count", {3, 'c'}},
      {"agents.all.api.total.bytes_sent", {all, 'c'}},
      {p + "hosts.bytes_sent", {hosts, 'd'}},
      {p + "events.bytes_sent", {events, 'd'}},
      {p + "hosts_v2.bytes_sent", {odd, 'd'}},
  };
  EXPECT_EQ(points(*first), want);

  auto second = stats->TryRecv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Timestamp, 1001u);
  // Only the two `agents.all` counts drop out; every running total repeats with the same value.
  want.erase("agents.all.api.total.req_count");
  want.erase("agents.all.api.total.bytes_sent");
  EXPECT_EQ(points(*second), want);
  EXPECT_EQ(st->Get(), "OK");
}

TEST(GetApiTraffic, ASegmentThatScrubsToNothing) {
  // The failed connection still counts as a request, as the first test's comment notes.
  auto prev = api_client::SetBaseURL("https://127.0.0.1:1/api");  // nothing listens
  auto client = api_client::NewClient("tok");
  // Bounds how long the failed connection attempt can take.
  client->SetTimeout(std::chrono::seconds(5));
  client->makeRequest("POST", "/", "", api_client::Json::object(), nullptr);
  api_client::SetBaseURL(prev);
  auto stats = runtime::MakeChan<Sample>(1);
  auto ticks = runtime::MakeChan<runtime::WallTime>(1);
  auto st = checkin::Start("t");
  ticks->Send(core::ts::Time(5));
  ticks->Close();
  GetApiTraffic(stats, 1, "qm-redis-query", ticks, *st);
  auto s = stats->TryRecv();
  ASSERT_TRUE(s);
  // The empty segment of "/" leaves nothing between the two dots.
  EXPECT_TRUE(s->Points.contains("agents.qm_redis_query.api..bytes_sent"));
}

}  // namespace
}  // namespace qm::sys
