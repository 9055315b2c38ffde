/*
 * Tests the feature registry and its publisher against a fake clock fixed at second 1000, with log
 * lines captured in memory. State rules and faults are read back through List() by way of the
 * helper `only`. Pacing is checked by driving Publisher::Tick second by second against a recording
 * API client that can be made to fail. A final test runs SendLoop over a fake cloud session with a
 * closed tick channel.
 */
#include "features/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/fault.h"
#include "testing/fakecloud/fakecloud.h"

namespace qm::features {
namespace {

using api_client::AgentFeature;
using S = ServiceState;
using Sev = ServiceStateSeverity;
using ::testing::HasSubstr;

runtime::WallTime at(core::ts::Ts s) { return core::ts::Time(s); }

// Keeps every published list in order, so tests can count publications and inspect each whole
// list. With `fail` set it still records the list, but its reply carries an error, which the
// publisher logs and retries later.
class Recorder final : public ApiClient {
 public:
  api_client::Reply PublishFeatures(std::uint64_t, std::string_view,
                                    const std::vector<AgentFeature>& f) override {
    sent.push_back(f);
    api_client::Reply r;
    if (fail)
      r.Err = runtime::Error("HTTP Status Code: 500 Internal Server Error [sending 9 bytes]");
    return r;
  }
  std::vector<std::vector<AgentFeature>> sent;
  bool fail = false;
};

struct Features : ::testing::Test {
  // The registry is emptied both before and after, so features registered by one test never reach
  // another's List().
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
  // A Publisher built while this clock reads 1000 has its first publication due at 1015.
  runtime::FakeClock clock{at(1000)};
  runtime::ScopedClock use{clock};
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput out{lines};
};

// An unknown name gives a default AgentFeature, so a missing feature shows up as empty fields
// rather than as a crash.
AgentFeature only(const std::string& name) {
  for (auto& f : List()) {
    if (f.Name == name) return f;
  }
  return {};
}

TEST_F(Features, StateRule) {
  auto f = Register("f", "d");
  EXPECT_EQ(only("f").State, "Uninitialized");
  EXPECT_EQ(only("f").Severity, "?");  // severity 0 until the first state

  struct Step {
    const char* what;
    std::function<void()> act;
    const char* state;
    const char* severity;
    const char* extra;
  };
  // The steps run in order, and each starts from the state the one before left. For example,
  // "extra alone stores nothing" sends TemporaryFailure again with "b", and the extra "a" stored
  // by the previous step stays.
  const Step steps[] = {
      {"default warn", [&] { f->SetState(S::kSetupRequired); }, "SetupRequired", "warn", ""},
      {"default error", [&] { f->SetState(S::kFailed); }, "Failed", "error", ""},
      {"given severity kept", [&] { f->SetStateExtra(S::kFailed, Sev::kInfo, ""); }, "Failed",
       "info", ""},
      {"extra with a change", [&] { f->SetStateExtra(S::kTemporaryFailure, Sev::kDefault, "a"); },
       "TemporaryFailure", "warn", "a"},
      {"extra alone stores nothing",
       [&] { f->SetStateExtra(S::kTemporaryFailure, Sev::kDefault, "b"); }, "TemporaryFailure",
       "warn", "a"},
      {"Ok empties the extra", [&] { f->SetStateExtra(S::kOk, Sev::kDefault, "x"); }, "Ok", "info",
       ""},
      {"if holds", [&] { f->SetStateIf(S::kOk, S::kDisabled, Sev::kDefault, "off"); }, "Disabled",
       "info", "off"},
      {"if fails", [&] { f->SetStateIf(S::kOk, S::kFailed, Sev::kDefault, ""); }, "Disabled",
       "info", "off"},
      {"if-not fails", [&] { f->SetStateIfNot(S::kDisabled, S::kFailed, Sev::kDefault, ""); },
       "Disabled", "info", "off"},
      {"if-not holds", [&] { f->SetStateIfNot(S::kOk, S::kCancelled, Sev::kDefault, ""); },
       "Cancelled", "info", ""},
      {"override replaces Ok",
       [&] {
         // The override set here is still in force when the next step begins; there, state 1
         // (Uninitialized) removes it before Ok is asked for again.
         f->OverrideOkState(S::kDisabled, Sev::kDefault, "by config");
         f->SetState(S::kOk);
       },
       "Disabled", "info", "by config"},
      {"override removed",
       [&] {
         f->OverrideOkState(S::kUninitialized, Sev::kDefault, "");
         f->SetState(S::kOk);
       },
       "Ok", "info", ""},
  };
  // Each action is checked at once through the published form, and `what` names the step in a
  // failing expectation.
  for (const auto& st : steps) {
    st.act();
    auto p = only("f");
    EXPECT_EQ(p.State, st.state) << st.what;
    EXPECT_EQ(p.Severity, st.severity) << st.what;
    EXPECT_EQ(p.StateExtra, st.extra) << st.what;
  }
}

TEST_F(Features, Faults) {
  auto f = Register("f", "d");
  // Gives the text of a runtime::Fault thrown by `fn`, or an empty string when the call is
  // accepted.
  auto fault = [](const std::function<void()>& fn) -> std::string {
    try {
      fn();
    } catch (const runtime::Fault& e) {
      return e.what();
    }
    return "";
  };
  // Uninitialized is outside 2..9 for the setters, yet OverrideOkState accepts it below, where it
  // means "remove the override"; 0 is outside 1..9 there.
  EXPECT_EQ(fault([&] { f->SetState(S::kUninitialized); }), "invalid state");
  EXPECT_EQ(fault([&] { f->SetState(static_cast<S>(10)); }), "invalid state");
  EXPECT_EQ(fault([&] { f->SetStateExtra(S::kOk, static_cast<Sev>(4), ""); }), "invalid state");
  EXPECT_EQ(fault([&] { f->OverrideOkState(static_cast<S>(0), Sev::kDefault, ""); }),
            "invalid state");
  EXPECT_EQ(fault([&] { f->OverrideOkState(S::kUninitialized, Sev::kDefault, ""); }), "");
  EXPECT_EQ(fault([&] { f->SetAttribute("", "v"); }), "blank attributes not allowed");
  EXPECT_EQ(String(static_cast<S>(0)), "?");
  EXPECT_EQ(String(static_cast<Sev>(7)), "?");
}

TEST_F(Features, MirrorsACheckinState) {
  // The check-in states are emptied at the start and again at the end, so none from elsewhere
  // takes part or stays behind.
  checkin::ResetForTest();
  auto f = Register("Query Metrics", "On-host query metrics");
  auto pcap = checkin::Start("Pcap");
  // From here every status stored through `pcap` sets the feature: Warn and Error both read as
  // TemporaryFailure with an empty extra.
  f->MirrorCheckin(*pcap);
  struct Step {
    std::function<void()> act;
    const char* state;
    const char* extra;
  };
  const Step steps[] = {
      {[&] { pcap->Ok(); }, "Ok", ""},
      {[&] { pcap->Warn("w"); }, "TemporaryFailure", ""},
      {[&] { pcap->Error("e"); }, "TemporaryFailure", ""},
      {[&] { pcap->Unfinished(""); }, "TemporaryFailure", ""},  // only the extra differs: kept
      {[&] { pcap->Exit(); }, "Failed", ""},                    // Exited after Unfinished
  };
  for (const auto& st : steps) {
    st.act();
    EXPECT_EQ(only("Query Metrics").State, st.state);
    EXPECT_EQ(only("Query Metrics").StateExtra, st.extra);
  }
  // A second state shows that Unfinished sets a fixed extra text, and that Ok followed by Exit
  // leaves the feature Cancelled.
  auto clean = checkin::Start("clean");
  auto g = Register("g", "");
  g->MirrorCheckin(*clean);
  clean->Unfinished("");
  EXPECT_EQ(only("g").StateExtra, "incorrect or missing db credentials");
  clean->Ok();
  clean->Exit();
  EXPECT_EQ(only("g").State, "Cancelled");  // ExitedOK
  checkin::ResetForTest();
}

// The expected timeline runs as follows. Nothing is sent before 1015, and 1015 sends both
// features. The check at 1030 is quiet and arms the wait. A change made after 1040 is found at
// 1041 and sent 3 s later, at 1044. That send fails, so the next one comes 37 s later, at 1081. No
// later change means nothing more through 1200.
TEST_F(Features, PacingAsTheLoopRunsFromSecond1000) {
  auto metrics = Register("Query Metrics", "On-host query metrics");
  metrics->SetState(S::kInitializing);
  Register("Query Samples", "Query samples")->SetState(S::kOk);
  Recorder api;
  Publisher p("qm-redis-query", 7, api);

  auto run = [&](core::ts::Ts from, core::ts::Ts to) {
    // Ticks every second from `from` to `to`, both included, as the loop would.
    for (auto s = from; s <= to; ++s) p.Tick(s);
  };
  run(1000, 1014);
  EXPECT_EQ(api.sent.size(), 0u);
  run(1015, 1015);
  ASSERT_EQ(api.sent.size(), 1u);
  EXPECT_EQ(api.sent[0].size(), 2u);
  EXPECT_THAT(lines->Text(), HasSubstr("features.SendLoop: [{Name:\"Query"));
  run(1016, 1040);  // 1030 finds nothing and arms the wait
  EXPECT_EQ(api.sent.size(), 1u);
  metrics->SetState(S::kOk);  // between 1040 and 1041
  run(1041, 1043);            // found at 1041, postponed to 1044
  EXPECT_EQ(api.sent.size(), 1u);
  api.fail = true;
  run(1044, 1044);
  ASSERT_EQ(api.sent.size(), 2u);
  EXPECT_EQ(api.sent[1].size(), 2u);  // always the whole list
  EXPECT_THAT(lines->Text(), HasSubstr("features.SendLoop changed: [{Name:\"Query Metrics\""));
  EXPECT_THAT(lines->Text(), HasSubstr("SendLoop error: HTTP Status Code: 500"));
  api.fail = false;
  run(1045, 1080);
  EXPECT_EQ(api.sent.size(), 2u);
  run(1081, 1081);  // the retry, found at once after a send
  EXPECT_EQ(api.sent.size(), 3u);
  run(1082, 1200);  // nothing changed since
  EXPECT_EQ(api.sent.size(), 3u);
}

TEST_F(Features, WhatCountsAsAChange) {
  auto f = Register("f", "d");
  f->SetAttribute("a", "1");
  Recorder api;
  Publisher p("a", 1, api);
  // 1015 is the first due second after the start at 1000, so this tick publishes.
  p.Tick(1015);
  ASSERT_EQ(api.sent.size(), 1u);
  EXPECT_EQ(api.sent[0][0].Attributes, (std::map<std::string, std::string>{{"a", "1"}}));

  // A new registration of the same description and state differs in nothing.
  Register("f", "another description")->SetAttribute("a", "1");
  // A change is judged by comparing the published form with what was last sent; a re-registration
  // that gives the same form sends nothing.
  p.Tick(1030);  // changed flag set, nothing differs: no publication
  EXPECT_EQ(api.sent.size(), 1u);

  auto g = Register("f", "d");
  g->SetAttribute("a", "1");
  g->SetAttribute("a", "1");  // the same value: no change at all
  p.Tick(1045);
  EXPECT_EQ(api.sent.size(), 1u);
  p.Tick(1060);  // a quiet check arms the wait
  g->SetAttribute("a", "2");
  // The wait was armed at 1060, so the change found at 1061 is held until 1064, 3 s later.
  p.Tick(1061);
  p.Tick(1063);
  EXPECT_EQ(api.sent.size(), 1u);
  p.Tick(1064);
  ASSERT_EQ(api.sent.size(), 2u);
  EXPECT_EQ(api.sent[1][0].Attributes.at("a"), "2");
}

TEST_F(Features, SendLoopOverTheCloud) {
  testing::fakecloud::Session session({.token = "tok"});
  ASSERT_TRUE(session.Start());
  Register("Query Samples", "Query samples")->SetState(S::kDisabled);
  // The capacity of 64 holds all 21 ticks, so they are queued and the channel closed before the
  // loop runs.
  auto ticks = runtime::MakeChan<runtime::WallTime>(64);
  for (core::ts::Ts s = 1000; s <= 1020; ++s) ticks->Send(at(s));
  ticks->Close();
  // The loop drains the ticks and publishes only at 1015; the close then ends it.
  SendLoop("qm-redis-query", 9, session.client->Agents, ticks);  // returns at the close
  auto calls = session.cloud.Calls(testing::fakecloud::kFeatures);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/api/v2/hosts/9/agents/qm-redis-query/features");
  auto got = calls[0].As<std::vector<AgentFeature>>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].State, "Disabled");
  // Ts matches the fake clock's second, not the second of the tick that published.
  EXPECT_EQ(got[0].Ts, 1000u);
}

}  // namespace
}  // namespace qm::features
