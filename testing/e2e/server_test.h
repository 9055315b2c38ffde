// What the end-to-end tests share: a real redis-server whose own counts are
// read on a path the captures do not see, and the one comparison of what the
// sniffer and Redis handler reported against what the server says it ran.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/digest/redis/table.h"
#include "log/log.h"
#include "runtime/format.h"
#include "testing/needs/needs.h"
#include "testing/redisserver/redisserver.h"
#include "testing/redisserver/replay/replay.h"

namespace qm::testing::e2e {

// Every verb of the command table as often as the server ran it, nothing for
// the others, one open and one close per connection made, every duration
// within the recorded range. With frames dropped the counts are bounds.
inline void ExpectAsServer(const std::string& what, const redisserver::replay::Summary& s,
                           const redisserver::CommandCalls& calls, uint64_t connections,
                           uint64_t dropped) {
  SCOPED_TRACE(what);
  const auto& table = core::digest::redis::redisCmdMap();
  const bool exact = dropped == 0;
  if (!exact) {
    log::Printf("%s: the capture dropped %d frames; counts are checked as bounds", what, dropped);
  }
  auto same = [&](uint64_t got, uint64_t want, const std::string& name) {
    if (exact) {
      EXPECT_EQ(got, want) << name;
    } else {
      EXPECT_LE(got, want) << name;
    }
  };
  uint64_t wantEvents = 0;
  for (const auto& [verb, n] : calls) {
    auto it = s.verbs.find(verb);
    const uint64_t got = it == s.verbs.end() ? 0 : it->second;
    if (table.contains(verb)) {
      same(got, n, verb);
      wantEvents += n;
    } else {
      EXPECT_EQ(got, 0u) << verb << " is outside the command table";
    }
  }
  for (const auto& [verb, n] : s.verbs) {
    EXPECT_TRUE(calls.contains(verb)) << verb << ": " << n << " events the server never ran";
  }
  same(s.events, wantEvents, "events");
  same(s.opened, connections, "connections opened");
  same(s.closed, connections, "connections closed");
  EXPECT_EQ(s.encrypted, 0u);
  EXPECT_TRUE(s.decodeErrors.empty()) << runtime::Format("%v", s.decodeErrors);
  for (const auto& [id, q] : s.queries) {
    for (int64_t d : q.durationsNs) {
      ASSERT_GE(d, 1000) << q.digest;
      ASSERT_LT(d, 1000000000) << q.digest;
    }
  }
}

// A server on 127.0.0.1 and 127.0.0.2 and a scratch directory. The test
// talks to it on 127.0.0.2, which a sniffer bound to 127.0.0.1 does not
// capture.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_NEED_REDIS();
    QM_NEED_CAPTURE();
    redisserver::RedisServer::Options so;
    so.binds = {"127.0.0.1", "127.0.0.2"};
    auto st = server_.Start(so);
    ASSERT_TRUE(st) << st.error().Text();
    auto c = redisserver::Client::Dial("127.0.0.2", server_.Port());
    ASSERT_TRUE(c) << c.error().Text();
    monitor_ = std::make_unique<redisserver::Client>(std::move(*c));
    dir_ = std::filesystem::temp_directory_path() /
           runtime::Format("qm-e2e-%d-%d", ::getpid(), server_.Port());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  redisserver::ServerCounts Counts() {
    auto c = redisserver::Counts(*monitor_);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : redisserver::ServerCounts{};
  }

  // The calls between two Counts(), less the first one's INFO, which the
  // second one counts.
  static redisserver::CommandCalls RanBetween(const redisserver::ServerCounts& before,
                                              const redisserver::ServerCounts& after) {
    redisserver::CommandCalls calls = redisserver::Delta(before.calls, after.calls);
    EXPECT_GE(calls["info"], 1u);
    if (calls["info"] <= 1) {
      calls.erase("info");
    } else {
      --calls["info"];
    }
    return calls;
  }

  redisserver::RedisServer server_;
  std::unique_ptr<redisserver::Client> monitor_;
  std::filesystem::path dir_;
};

}  // namespace qm::testing::e2e
