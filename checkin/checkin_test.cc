/*
 * Tests the registry directly and, through a fake cloud session, the check-in and event calls.
 * Each fixture empties the process-wide registry before and after every test, so no test sees
 * another's entries. Cloud tests capture log lines in memory, and where time matters run on a fake
 * clock, so Now() and therefore NextDue are fixed.
 */
#include "checkin/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/fault.h"
#include "runtime/task.h"
#include "testing/fakecloud/fakecloud.h"

namespace qm::checkin {
namespace {

struct Registry : ::testing::Test {
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
};

std::string stored(std::string_view name) {
  for (const auto& t : Snapshot().Tasks) {
    if (t.Name == name) return t.Status;
  }
  return "<none>";
}

TEST_F(Registry, ExitedIsStoredByWhatCameBefore) {
  struct Case {
    std::vector<std::string> before;
    std::string want;
  };
  // Each case gets a fresh name, so it starts with no entry. {} reaches Exited with the blank
  // status of a new entry, giving ExitedOK; in {"Error", "Exited"} the second Exited sees Exited,
  // neither clean nor warned, so Exited again.
  const Case cases[] = {
      {{}, "ExitedOK"},
      {{"Started"}, "ExitedOK"},
      {{"OK"}, "ExitedOK"},
      {{"Warn"}, "ExitedWarn"},
      {{"Error"}, "Exited"},
      {{"Unfinished"}, "Exited"},
      {{"Error", "Exited"}, "Exited"},  // Exited after Exited
      {{"Warn", "Exited"}, "ExitedWarn"},
      {{"OK", "Exited"}, "ExitedOK"},
      {{"own text"}, "Exited"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "t" + std::to_string(i++);
    for (const auto& s : c.before) Update(name, s);
    EXPECT_EQ(Update(name, "Exited"), c.want) << name;
    EXPECT_EQ(stored(name), c.want) << name;
  }
}

TEST_F(Registry, UpdateReplacesTheEvent) {
  Update("t", "Warn", "slow");
  Update("t", "OK");
  auto tasks = Snapshot().Tasks;
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Event, "");
  EXPECT_EQ(tasks[0].Status, "OK");
}

TEST_F(Registry, StateChangesReachTheSubscriberAndStopAtExit) {
  auto st = checkin::Start("Pcap");
  EXPECT_EQ(st->Get(), "Started");
  EXPECT_EQ(st->Name(), "Pcap");
  std::vector<std::string> seen;
  // Subscribed after Start, so Started is not among the values seen.
  st->Subscribe([&](const std::string& s) { seen.push_back(s); });
  st->Ok();
  st->Warn("w");
  st->CondOk(false);
  st->Unfinished("creds");
  st->CondOk(true);
  // No exception is in flight and the last status was OK, from CondOk(true), so ExitedOK is
  // stored.
  st->Exit();
  EXPECT_EQ(seen,
            (std::vector<std::string>{"OK", "Warn", "Error", "Unfinished", "OK", "ExitedOK"}));
  try {
    st->Ok();
    FAIL() << "no fault";
  } catch (const runtime::Fault& f) {
    EXPECT_STREQ(f.what(), "checkin OK for exited Pcap");
  }
  // By name it still works.
  EXPECT_EQ(Update("Pcap", "Error"), "Error");
}

TEST_F(Registry, ExitDuringAFaultStoresErrorFirst) {
  auto st = Start("worker");
  std::vector<std::string> seen;
  st->Subscribe([&](const std::string& s) { seen.push_back(s); });
  // The guard's destructor runs while the exception unwinds, so Exit stores Error before Exited,
  // and Exited after Error stays plain Exited.
  EXPECT_THROW(
      {
        ExitOnReturn guard(*st);
        st->Ok();
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Error", "Exited"}));
  EXPECT_EQ(st->Get(), "Exited");

  auto clean = Start("clean");
  { ExitOnReturn guard(*clean); }
  EXPECT_EQ(clean->Get(), "ExitedOK");
}

TEST_F(Registry, SetupTakesTheShaAfterTheLastBlank) {
  const std::pair<const char*, const char*> cases[] = {
      {"build abc123", "abc123"}, {"a b c", "c"}, {" abc", ""}, {"abc", ""}, {"", ""}};
  for (const auto& [build, sha] : cases) {
    checkin::Setup("qm-redis-query", "1.7.919", build, nullptr);
    auto s = Snapshot();
    EXPECT_EQ(s.Sha, sha) << build;
    EXPECT_EQ(s.Version, "1.7.919");
    EXPECT_GT(s.Pid, 0);
  }
}

TEST_F(Registry, ConcurrentChangesNeverTearAnEntry) {
  std::atomic<bool> stop{false};
  std::vector<runtime::Task> tasks;
  for (int w = 0; w < 2; ++w) {
    tasks.push_back(runtime::Go("writer", [&, w] {
      auto st = Start("task" + std::to_string(w));
      while (!stop.load()) {
        st->Warn("event-w");
        st->Error("event-e");
      }
    }));
  }
  // Each writer sets status and event together under the registry lock, and Snapshot copies under
  // the same lock, so every entry must be a matching pair; Started with no event is a writer's
  // entry before its first Warn.
  for (int i = 0; i < 2000; ++i) {
    for (const auto& t : Snapshot().Tasks) {
      bool whole = (t.Status == "Warn" && t.Event == "event-w") ||
                   (t.Status == "Error" && t.Event == "event-e") ||
                   (t.Status == "Started" && t.Event.empty());
      ASSERT_TRUE(whole) << t.Status << " " << t.Event;
    }
  }
  stop = true;
  for (auto& t : tasks) t.Join();
}

TEST(NextDue, TheSaltedSecondOfTheFollowingMinute) {
  // 10:00:07 gives a second of 10:01; exactly 10:02:00 stays in 10:02.
  const core::ts::Ts base = 1700006400;  // a whole hour
  ASSERT_EQ(base % 3600, 0u);
  // For 1 and 77 the mask leaves the host unchanged; for the last host only the low word 5
  // remains, and the result must still match.
  for (std::uint64_t host : {1ull, 77ull, 0xFFFFFFFF00000005ull}) {
    auto d = NextDue(base + 7, host);
    EXPECT_GE(d, base + 60);
    EXPECT_LT(d, base + 120);
    auto e = NextDue(base + 120, host);
    EXPECT_GE(e, base + 120);
    EXPECT_LT(e, base + 180);
    // The salt is the host's low 32 bits.
    EXPECT_EQ(d, NextDue(base + 7, host & 0xFFFFFFFF));
  }
}

struct Cloud : Registry, testing::fakecloud::Session {
  Cloud() : Session({.token = "tok"}) {}
  void SetUp() override {
    Registry::SetUp();
    // Start() here is the fake session's member, found before checkin::Start by class-scope
    // lookup, which is why the tests spell checkin::Start in full.
    ASSERT_TRUE(Start());
    checkin::Setup("qm-redis-query", "1.7.919", "", client);
  }
  // Declared before out, so it is built first and outlives it.
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput out{lines};
};

// Ticks of every second from `from` to `to`, then the close.
std::shared_ptr<runtime::Chan<runtime::WallTime>> ticks(core::ts::Ts from, core::ts::Ts to) {
  // Holds every tick before the close: from 100 to 104 sends five.
  auto ch = runtime::MakeChan<runtime::WallTime>(to - from + 1);
  for (auto s = from; s <= to; ++s) ch->Send(core::ts::Time(s));
  ch->Close();
  return ch;
}

TEST_F(Cloud, FirstTickSendsThenTheSaltedSecondOfTheNextMinute) {
  const core::ts::Ts start = 1700006407;  // 10:00:07 of some day
  const std::uint64_t host = 0xABCDEF0012345678ull;
  runtime::FakeClock clock(core::ts::Time(start));
  runtime::ScopedClock useClock(clock);
  auto st = checkin::Start("Pcap");
  st->Ok();
  auto due = NextDue(start, host);

  // The clock stands still, so Now() is start and the loop's own due equals this one: the first
  // tick sends, and every later tick falls before due. Body Ts is start for the same reason.
  SendLoop(host, ticks(start, due - 1));
  auto calls = cloud.Calls(testing::fakecloud::kCheckin);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/api/v2/hosts/12379813734295819896/agents/qm-redis-query/checkin");
  auto body = calls[0].As<api_client::AgentStatus>();
  EXPECT_EQ(body.Version, "1.7.919");
  EXPECT_EQ(body.Ts, start);
  ASSERT_EQ(body.Tasks.size(), 1u);
  EXPECT_EQ(body.Tasks[0].Name, "Pcap");
  EXPECT_EQ(body.Tasks[0].Status, "OK");

  // A new loop starts again with a due of 0, so its first tick sends, and the tick at due sends a
  // third time.
  SendLoop(host, ticks(start, due));
  EXPECT_EQ(cloud.Calls(testing::fakecloud::kCheckin).size(), 3u);  // one more at `due`
  EXPECT_THAT(lines->Text(), ::testing::HasSubstr("checkin OK"));
}

TEST_F(Cloud, FailedCheckinsAreLoggedAndNotRetried) {
  cloud.Script(testing::fakecloud::kCheckin, {.status = 500});
  // The 500 is only logged; a single recorded call shows no retry.
  Send(1);
  EXPECT_THAT(lines->Text(),
              ::testing::HasSubstr("checkin failed: HTTP Status Code: 500 Internal Server Error"));
  EXPECT_EQ(cloud.Calls().size(), 1u);
  // The count staying at one checks that the read-only client's check-in never reached the fake
  // cloud.
  client->SetReadOnly(true);
  Send(1);  // answered locally: 200
  EXPECT_EQ(cloud.Calls().size(), 1u);
}

TEST_F(Cloud, StartupAndShutdownEvents) {
  SendStartupEvent(*client, 5, "qm-redis-query", "1.7.919");
  SendShutdownEvent(*client, 5, "qm-redis-query 1.7.919 stopped: signal received (interrupt)");
  auto ev = cloud.Calls(testing::fakecloud::kEvent);
  ASSERT_EQ(ev.size(), 2u);
  auto a = ev[0].As<api_client::Event>();
  auto b = ev[1].As<api_client::Event>();
  EXPECT_EQ(a.Type, "Agent Startup");
  EXPECT_EQ(a.Message, "qm-redis-query starting version 1.7.919");
  EXPECT_EQ(b.Type, "Agent Shutdown");
  EXPECT_EQ(b.Message, "qm-redis-query 1.7.919 stopped: signal received (interrupt)");
  for (const auto& e : {a, b}) {
    EXPECT_EQ(e.Host, 5u);
    EXPECT_EQ(e.Level, "info");
    EXPECT_EQ(e.Group, "system");
    EXPECT_EQ(e.UUID.size(), 32u);
  }
  EXPECT_NE(a.UUID, b.UUID);
  EXPECT_THAT(lines->Text(), ::testing::HasSubstr("sent agent startup event to API"));
  EXPECT_THAT(lines->Text(), ::testing::HasSubstr("sending shutdown event"));

  cloud.Script(testing::fakecloud::kEvent, {.status = 404});
  SendStartupEvent(*client, 5, "a", "v");
  SendShutdownEvent(*client, 5, "m");
  EXPECT_THAT(lines->Text(), ::testing::HasSubstr("could not send agent startup event to API: "
                                                  "HTTP Status Code: 404"));
  EXPECT_THAT(lines->Text(),
              ::testing::HasSubstr("could not send shutdown event: HTTP Status Code: 404"));
}

}  // namespace
}  // namespace qm::checkin
