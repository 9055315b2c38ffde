#include "signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "core/signals/signals.h"
#include "runtime/clock.h"
#include "runtime/fault.h"
#include "runtime/task.h"
#include "testing/fakecloud/fakecloud.h"

namespace qm::signals {
namespace {

// Runs in the death test's child: a stand-in cloud, the signal task, and
// an interrupt sent to the whole process as a console would.
void interruptedAgent(bool silentCloud, int sig = SIGINT) {
  signal(SIGHUP, SIG_DFL);  // as a terminal starts it, whatever started the test
  alarm(30);                // an exit that never comes fails the test instead of hanging it
  core::signals::BlockStandardSignals();
  runtime::FakeClock clock;
  runtime::ScopedClock use(clock);
  testing::fakecloud::Session session({.token = "tok", .onCall = [](const auto& c) {
                                         std::fprintf(
                                             stderr, "cloud got %s %s: %s\n", c.kind.c_str(),
                                             c.json.value("type", std::string()).c_str(),
                                             c.json.value("message", std::string()).c_str());
                                       }});
  if (!session.Start()) std::abort();
  auto& cloud = session.cloud;
  if (silentCloud) cloud.Script(testing::fakecloud::kEvent, {.hang = true});
  StartInterruptTask("qm-redis-query", "1.7.919");
  ReportShutdownTo(session.client, 7);
  // Let the signal task reach its wait, then interrupt twice: only one exit.
  while (runtime::Tasks().size() < 2) usleep(1000);
  usleep(20000);
  kill(getpid(), sig);
  kill(getpid(), sig);
  if (!silentCloud) {
    for (;;) pause();
  }
  // The handler's 5.5 s timer runs on the injected clock.
  if (!cloud.WaitCalls(1, std::chrono::seconds(10))) std::abort();
  clock.BlockUntilWaiters(1);
  clock.Advance(std::chrono::milliseconds(5499));
  usleep(50000);
  std::fprintf(stderr, "still running at 5.499 s\n");
  clock.Advance(std::chrono::milliseconds(1));
  for (;;) pause();
}

TEST(InterruptDeathTest, ShutdownEventReachesTheCloudThenExitZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      interruptedAgent(false), ::testing::ExitedWithCode(0),
      "sending shutdown event\n.*cloud got event Agent Shutdown: qm-redis-query 1.7.919 stopped: "
      "signal received \\(interrupt\\)\n.*"
      "qm-redis-query version 1.7.919 exiting on interrupt \\[event:sent\\]");
}

// What service managers send to stop a service, and a terminal's hang-up,
// end the agent as the interrupt does.
TEST(InterruptDeathTest, TerminateAndHangUpAreHandledAsTheInterrupt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(interruptedAgent(false, SIGTERM), ::testing::ExitedWithCode(0),
              "cloud got event Agent Shutdown: qm-redis-query 1.7.919 stopped: signal received "
              "\\(terminated\\)\n.*"
              "qm-redis-query version 1.7.919 exiting on terminated \\[event:sent\\]");
  EXPECT_EXIT(interruptedAgent(false, SIGHUP), ::testing::ExitedWithCode(0),
              "cloud got event Agent Shutdown: qm-redis-query 1.7.919 stopped: signal received "
              "\\(hangup\\)\n.*"
              "qm-redis-query version 1.7.919 exiting on hangup \\[event:sent\\]");
}

// Started under nohup, the agent outlives its terminal; the other stops
// still end it.
TEST(InterruptDeathTest, AHangUpIgnoredAtStartStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);
        signal(SIGHUP, SIG_IGN);
        core::signals::BlockStandardSignals();
        runtime::Go("signals", [] {
          core::signals::HandleStandardSignals([](int sig) {
            std::fprintf(stderr, "got %s\n", core::signals::SignalName(sig).c_str());
            std::_Exit(sig == SIGTERM ? 0 : 4);
          });
        }).Detach();
        kill(getpid(), SIGHUP);
        usleep(50000);
        kill(getpid(), SIGTERM);
        for (;;) usleep(1000);
      },
      ::testing::ExitedWithCode(0), "^got terminated\n$");
}

// Before the cloud link exists (the configuration step, a cloud that never
// finishes its answer) a signal ends the process at once, without an event.
TEST(InterruptDeathTest, BeforeTheCloudLinkTheSignalEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          signal(SIGHUP, SIG_DFL);
          alarm(30);
          core::signals::BlockStandardSignals();
          testing::fakecloud::Session session({.token = "tok", .onCall = [](const auto& c) {
                                                 std::fprintf(stderr, "cloud got %s\n",
                                                              c.kind.c_str());
                                               }});
          if (!session.Start()) std::abort();
          StartInterruptTask("qm-redis-query", "1.7.919");
          StartInterruptTask("qm-redis-query", "1.7.919");  // once only
          kill(getpid(), sig);
          for (;;) pause();
        },
        ::testing::ExitedWithCode(0),
        "^[^\n]*\\[INFO\\] pid\\[[0-9]+\\] qm-redis-query version 1.7.919 exiting on " +
            core::signals::SignalName(sig) + "\n$")
        << sig;
  }
}

TEST(InterruptDeathTest, SilentCloudTimesOutAfter5500ms) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(interruptedAgent(true), ::testing::ExitedWithCode(0),
              "still running at 5.499 s\n.*"
              "qm-redis-query version 1.7.919 exiting on interrupt \\[event:timeout\\]");
}

TEST(HandleStandardSignals, SecondCallIsAFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);  // a second call that waits for signals instead fails
        core::signals::BlockStandardSignals();
        runtime::Go("first", [] { core::signals::HandleStandardSignals([](int) {}); }).Detach();
        while (runtime::Tasks().size() < 1) usleep(1000);
        usleep(20000);
        try {
          core::signals::HandleStandardSignals([](int) {});
        } catch (const runtime::Fault& f) {
          std::fprintf(stderr, "%s\n", f.what());
          std::_Exit(3);
        }
      },
      ::testing::ExitedWithCode(3), "HandleStandardSignals called twice");
  EXPECT_EQ(core::signals::SignalName(SIGINT), "interrupt");
  EXPECT_EQ(core::signals::SignalName(SIGTERM), "terminated");
  EXPECT_EQ(core::signals::SignalName(SIGHUP), "hangup");
}

}  // namespace
}  // namespace qm::signals
