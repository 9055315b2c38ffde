// The forced exits end the process within their guard time plus a second,
// even when a task is stuck writing a log line (standard error is a full
// pipe nobody reads) and so holds the log's line lock for good.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "api-client/client.h"
#include "core/polytick/polytick.h"
#include "log/log.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "proto/tcp/sniffer/watchdog/watchdog.h"
#include "runtime/clock.h"
#include "runtime/clock_testing.h"
#include "runtime/exit.h"
#include "runtime/task.h"
#include "signals/signals.h"
#include "snifferagent/run.h"
#include "snifferagent/settings.h"

namespace qm::snifferagent {
namespace {

using namespace std::chrono_literals;
namespace sn = proto::tcp::sniffer;

constexpr int kTooLate = 99;

// Makes standard error a pipe that is full and never read, and starts a task
// whose line blocks on it while holding the log's line lock.
void StickTheLog() {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) std::abort();
  const std::string chunk(4096, 'x');
  while (write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  if (errno != EAGAIN || fcntl(fds[1], F_SETFL, 0) != 0) std::abort();
  if (dup2(fds[1], STDERR_FILENO) != STDERR_FILENO) std::abort();
  log::SetOutput(nullptr);  // the standard-error writer
  runtime::Go("stuck-writer", [] { log::Println("a line nobody reads"); }).Detach();
  std::this_thread::sleep_for(50ms);  // let it take the lock
}

// Moves `clock` on for good, ten times as fast as real time while the rest
// of the child waits (runtime::StepWhileIdle): a loaded machine makes no
// exit late, and no jump passes a task before it sleeps.
[[noreturn]] void AdvanceWhileIdle(runtime::FakeClock& clock) {
  for (;;) runtime::StepWhileIdle(clock, 10ms);
}

// Runs `forced` in a child whose log is stuck, on fake time that moves while
// the child waits (AdvanceWhileIdle). `armedAt` gives the fake time from
// which the exit's guard counts (the start when empty); the exit must come
// at most `guard` plus a second after it, with code 0.
struct Forced {
  const char* name;
  runtime::Duration guard;
  std::function<void(runtime::FakeClock&, std::atomic<int64_t>& armedAt)> forced;
};

[[noreturn]] void RunStuck(const Forced& f) {
  alarm(60);  // an exit that hangs fails the test instead of the suite
  auto* clock = new runtime::FakeClock();
  runtime::SetClock(clock);
  const auto start = clock->Steady();
  static std::atomic<int64_t> armedAt{-1};
  armedAt = -1;
  runtime::SetExitHandler([clock, start, limit = f.guard + 1s](int code) {
    const int64_t at = armedAt.load();
    const auto from = at < 0 ? start : runtime::SteadyTime(runtime::Duration(at));
    _exit(clock->Steady() - from <= limit ? code : kTooLate);
  });
  StickTheLog();
  f.forced(*clock, armedAt);
  AdvanceWhileIdle(*clock);
}

int64_t Mark(runtime::FakeClock& clock) { return clock.Steady().time_since_epoch().count(); }

class ForcedExitDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ForcedExitDeathTest, EndsWithinItsGuardWhileTheLogIsStuck) {
  const Forced cases[] = {
      {"stop guard", detail::kStopGuard,
       [](runtime::FakeClock&, std::atomic<int64_t>&) {
         auto ticker = core::polytick::New(1s, 1s);
         static auto stuck = ticker->Subscribe("StuckTask");
         ticker->Stop();
         detail::startStopGuard(ticker, "qm-redis-query", "1.7.919");
       }},
      {"other device's capture", detail::kOtherDeviceExit,
       [](runtime::FakeClock&, std::atomic<int64_t>&) {
         runtime::Go("sniffer.Run.eth1", [] { detail::forceExitAfterDevice("eth1"); }).Detach();
       }},
      {"watchdog asked to quit", sn::kWatchdogQuitExit,
       [](runtime::FakeClock&, std::atomic<int64_t>&) {
         runtime::Done quit;
         quit.Close();
         runtime::Go("Watchdog", [quit] {
           sn::Watchdog({"lo"}, "127.0.0.1:6379", false, quit, {}, [] {});
         }).Detach();
       }},
      // The shutdown event waits on the log too: the 5.5 s wait ends it.
      {"interrupt", std::chrono::milliseconds(5500),
       [](runtime::FakeClock&, std::atomic<int64_t>&) {
         runtime::Go("signals", [] {
           static auto client = api_client::NewClient("t0ken");
           signals::OnSignal(*client, 42, "qm-redis-query", "1.7.919", SIGINT);
         }).Detach();
       }},
      // The reason comes on the fifteenth check without binds; its warning
      // waits on the stuck log, the exit must not.
      {"watchdog with a reason", sn::kWatchdogReasonExit,
       [](runtime::FakeClock& clock, std::atomic<int64_t>& armedAt) {
         static std::atomic<int> judged{0};
         sn::WatchdogHealth health{.Ok = [] { ++judged; },
                                   .Error = [](std::string_view) { ++judged; }};
         runtime::Go("Watchdog", [health] {
           sn::Watchdog({"lo"}, "not a bind", false, runtime::Done(), health, [] {});
         }).Detach();
         for (int tick = 1; tick <= sn::kUnresolvableChecks; ++tick) {
           sn::requestSeen = 1;  // active minutes: each tick reports Ok
           sn::responseSeen = 1;
           clock.BlockUntilWaiters(1);
           if (tick == sn::kUnresolvableChecks) armedAt = Mark(clock) + sn::kWatchdogPeriod.count();
           clock.Advance(sn::kWatchdogPeriod);
           while (judged < tick) std::this_thread::sleep_for(1ms);
         }
       }},
  };
  for (const Forced& f : cases) {
    SCOPED_TRACE(f.name);
    EXPECT_EXIT(RunStuck(f), ::testing::ExitedWithCode(0), "");
  }
}

// A capture file read only in part stays no success when the guard ends the
// stop: its FATAL reason follows the guard's line, and the code is 1.
TEST_F(ForcedExitDeathTest, TheStopGuardSaysWhyAFileRunFailed) {
  EXPECT_EXIT(
      {
        alarm(60);  // an exit that hangs fails the test instead of the suite
        runtime::FakeClock clock;
        runtime::ScopedClock use(clock);
        auto ticker = core::polytick::New(1s, 1s);
        static auto stuck = ticker->Subscribe("DigestQueue");
        ticker->Stop();
        detail::startStopGuard(ticker, "qm-redis-query", "1.7.919",
                               "reading the capture file t.pcap ended early: cut short");
        // Time moves only while the child waits: the ticker's own start task
        // may be the first waiter, so a jump must not pass the guard before
        // it sleeps, and the guard's 500 ms exit bound must outlast two log
        // lines however long the machine keeps them from the processor.
        AdvanceWhileIdle(clock);
      },
      ::testing::ExitedWithCode(1),
      "exiting main. Some tickers didn't exit: \\[DigestQueue\\]\n.*\\[FATAL\\] pid\\[[0-9]+\\] "
      "reading the capture file t.pcap ended early: cut short\n");
}

// What the start line says about subsampling is what the capture applies.
TEST(StartLineTest, SubsamplingIsTheAppliedOne) {
  struct Case {
    uint64_t asked;
    const char* text;
  } cases[] = {
      {0, "maxDigestSlots=20000, sending to"},
      {3, "maxDigestSlots=20000, subsampling 2**3, sending to"},
      {10, "maxDigestSlots=20000, subsampling 2**8, sending to"},
      {300, "maxDigestSlots=20000, subsampling 2**8, sending to"},
  };
  Settings saved = Current();
  for (const Case& c : cases) {
    Current().options.captureSubsampling = c.asked;
    Current().process.captureSubsampling = sn::AppliedSubsampling(c.asked);
    Agent agent;
    agent.name = "qm-redis-query";
    const std::string line = detail::startLine(agent, 42);
    EXPECT_NE(line.find(c.text), std::string::npos) << line;
  }
  Current() = saved;
}

}  // namespace
}  // namespace qm::snifferagent
