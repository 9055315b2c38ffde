#include "prof/prof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "testing/fakecloud/fakecloud.h"

namespace qm::prof {
namespace {

TEST(Profile, BadOptionsAreRefusedAtOnce) {
  auto client = api_client::NewClient("t");
  const std::pair<const char*, const char*> cases[] = {
      {"heap", "prof: option 'heap' isn't type/duration"},
      {"cpu/1s/x", "prof: option 'cpu/1s/x' isn't type/duration"},
      {"heap/x", "prof: bad duration in option 'heap/x': time: invalid duration \"x\""},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': interval must be above zero"},
      {"cpu/-5m", "prof: bad duration in option 'cpu/-5m': interval must be above zero"},
      {"disk/1m", "prof: bad profile type in option 'disk/1m'"},
  };
  for (const auto& [opt, want] : cases) {
    EXPECT_EQ(Profile(*client, 1, "a", opt).Text(), want) << opt;
  }
}

TEST(Profile, UploadsOnePerInterval) {
  testing::fakecloud::Session session({.token = "tok"});
  ASSERT_TRUE(session.Start());
  auto lines = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput out(lines);
  for (const char* type : {"tasks", "block", "cpu"}) {
    SCOPED_TRACE(type);
    runtime::FakeClock clock;
    runtime::ScopedClock sc(clock);
    runtime::Done stop;
    size_t before = session.cloud.Calls().size();
    auto t = runtime::Go("prof", [&] {
      EXPECT_EQ(ProfileUntil(*session.client, 3, "qm-redis-query", std::string(type) + "/30s", stop)
                    .Text(),
                "stopped");
    });
    for (int i = 0; i < 2; ++i) {
      clock.BlockUntilWaiters(1);
      clock.Advance(std::chrono::seconds(30));
      ASSERT_TRUE(session.cloud.WaitCalls(before + i + 1, std::chrono::seconds(10)));
    }
    clock.BlockUntilWaiters(1);
    stop.Close();
    t.Join();
    auto calls = session.cloud.Calls(testing::fakecloud::kProfile);
    auto& last = calls.back();
    EXPECT_EQ(last.target, std::string("/api/v2/hosts/3/agents/qm-redis-query/profiles/") + type);
    auto bytes = api_client::FromBase64(last.json.get<std::string>());
    ASSERT_TRUE(bytes);
    if (std::string(type) == "tasks") {
      EXPECT_THAT(*bytes, ::testing::HasSubstr("task "));
    }
    EXPECT_THAT(lines->Text(),
                ::testing::HasSubstr(std::string("will send ") + type + " profile every 30s"));
    EXPECT_THAT(lines->Text(), ::testing::HasSubstr(std::string("sent ") + type + " profile"));
  }
}

}  // namespace
}  // namespace qm::prof
