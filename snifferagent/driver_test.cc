#include "snifferagent/driver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checkin/checkin.h"
#include "core/signals/signals.h"
#include "dbagent/config.h"
#include "features/features.h"
#include "log/log.h"
#include "proto/redis/conn.h"
#include "runtime/clock.h"
#include "runtime/clock_testing.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/task.h"
#include "snifferagent/run.h"
#include "snifferagent/settings.h"
#include "sys/locking/locking.h"
#include "testing/aggsink/aggsink.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/frames/frames.h"

namespace qm::snifferagent {
namespace {

using namespace std::chrono_literals;
namespace fc = qm::testing::fakecloud;
namespace frames = qm::testing::frames;

constexpr std::uint64_t kHost = 42;
constexpr std::string_view kName = "qm-redis-query";
constexpr std::string_view kVersion = "1.7.919";

std::string tempDir() {
  std::string t = "/tmp/qm-driver-XXXXXX";
  if (!mkdtemp(t.data())) std::abort();
  return t;
}

// Log lines go to standard error (for the parent's pattern) and to memory
// (for the checks the child makes as it exits).
class TeeWriter final : public log::Writer {
 public:
  runtime::Result<std::size_t> Write(std::string_view line) override {
    runtime::WriteStderr(line);
    return mem_.Write(line);
  }
  std::vector<std::string> Lines() const { return mem_.Lines(); }

 private:
  log::MemoryWriter mem_;
};

// What one run of the agent gets and what it is checked for.
struct Scenario {
  bool file = true;  // a capture file of three commands; else live, no device matching
                     // (a specific IPv6 bind without IPv6 capture)
  bool dryRun = false;
  bool disableSampling = false;
  bool queryLog = false;
  bool moveTime = true;  // fake time runs on while the agent waits (StepWhileIdle)
  DriverHooks hooks;
  // Problems found when the process ends with `code`; any makes it exit 99.
  std::function<std::vector<std::string>(int code)> check;
};

// The agent's surroundings in the child process: settings, a fake clock,
// the cloud and the aggregator on loopback, a capture file.
class World {
 public:
  static World* current;

  explicit World(const Scenario& sc) : sc_(sc), dir_(tempDir()) {
    current = this;
    core::signals::BlockStandardSignals();
    log::SetOutput(tee_);
    runtime::SetClock(&clock_);
    if (!cloud_.Start()) std::abort();
    use_ = std::make_unique<fc::UseCloud>(cloud_);
    auto sink = qm::testing::aggsink::Sink::ListenUDP();
    if (!sink) std::abort();
    sink_ = std::move(*sink);

    auto& o = Current().options;
    auto& p = Current().process;
    auto& q = dbagent::Options();
    q.hostId = kHost;
    q.dryRun = sc.dryRun;
    q.queryLog = sc.queryLog ? QueryLogPath() : "";
    o.lockDir = dir_ + "/lock";
    o.runDir = dir_;
    o.binding = sc.file ? "127.0.0.1:6379" : "[2001:db8::1]:6379";
    o.captureMode = "auto";
    o.apiURI = cloud_.BaseURL();
    p.bindingSpec = o.binding;
    o.dumpFile = sc.file ? dir_ + "/redis.pcap" : "";
    o.aggrURI.items = {sink_->Address()};
    o.fetchConfig = false;
    o.disableSampling = sc.disableSampling;
    p.captureSyncMode = proto::tcp::sniffer::CapSync;
    proto::redis::SamplingEnabled = true;
    if (sc.file) writeCapture();

    runtime::SetExitHandler([](int code) { current->finish(code); });
    if (sc.moveTime) {
      runtime::Go("pump", [this] {
        // Fast enough to pass the minute waits in seconds; standing while
        // the agent works, so the stop's bounded waits (4 s, 5 s) hold
        // however loaded the host is.
        while (!finishing_) runtime::StepWhileIdle(clock_, 10ms);
      });
    }
  }

  Agent MakeAgent() const {
    return {.name = std::string(kName),
            .version = std::string(kVersion),
            .client = api_client::NewClient("t0ken"),
            .currentConfig = {}};
  }

  std::string QueryLogPath() const { return dir_ + "/queries.csv"; }
  std::string Dir() const { return dir_; }
  const fc::FakeCloud& Cloud() const { return cloud_; }
  std::vector<std::string> Lines() const { return tee_->Lines(); }

  // Every record the aggregator has received so far.
  std::vector<qm::testing::aggsink::Record> Records() {
    for (auto& d : sink_->Drain(50ms)) {
      records_.insert(records_.end(), d.records.begin(), d.records.end());
    }
    return records_;
  }

  // The first line holding `text`, or "".
  std::string Line(std::string_view text) const {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return l;
    }
    return "";
  }

 private:
  void writeCapture() {
    frames::Conversation c({"127.0.0.1", 40000}, {"127.0.0.1", 6379});
    c.Handshake()
        .Request("*1\r\n$4\r\nPING\r\n")
        .Reply("+PONG\r\n")
        .Request("*3\r\n$3\r\nSET\r\n$3\r\nkey\r\n$5\r\nvalue\r\n")
        .Reply("+OK\r\n")
        .Request("*2\r\n$3\r\nGET\r\n$3\r\nkey\r\n")
        .Reply("$5\r\nvalue\r\n")
        .Close();
    if (!frames::WritePcap(Current().options.dumpFile, c)) std::abort();
  }

  [[noreturn]] void finish(int code) {
    // A second exit (the stop guard, say) while the checks run waits for
    // the first to end the process; so does fake time.
    if (finishing_.exchange(true)) {
      for (;;) std::this_thread::sleep_for(1s);
    }
    std::vector<std::string> problems;
    if (sc_.check) problems = sc_.check(code);
    std::string text;
    for (const auto& p : problems) text += "PROBLEM: " + p + "\n";
    text += runtime::Format("child exit %d\n", code);
    runtime::WriteStderr(text);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    _exit(problems.empty() ? code : 99);
  }

  Scenario sc_;
  std::string dir_;
  std::atomic<bool> finishing_{false};
  std::shared_ptr<TeeWriter> tee_ = std::make_shared<TeeWriter>();
  runtime::FakeClock clock_;
  fc::FakeCloud cloud_{{.token = "t0ken"}};
  std::unique_ptr<fc::UseCloud> use_;
  std::unique_ptr<qm::testing::aggsink::Sink> sink_;
  std::vector<qm::testing::aggsink::Record> records_;
};
World* World::current = nullptr;

// Runs the agent of `sc` in this (child) process; never returns.
[[noreturn]] void runAgent(const Scenario& sc) {
  auto* w = new World(sc);
  RunSnifferAgent(
      w->MakeAgent(), "", false,
      [] {
        auto h = std::make_unique<proto::redis::RedisConnectionState>(QueryEvents());
        h->OnClear();
        return std::unique_ptr<proto::tcp::sniffer::TcpConnectionHandler>(std::move(h));
      },
      sc.hooks);
  runtime::Exit(0);
}

// The seconds of a log line's time stamp ("2006/01/02 15:04:05 ...").
int secondsOf(const std::string& line) {
  if (line.size() < 19) return -1;
  int h = std::stoi(line.substr(11, 2)), m = std::stoi(line.substr(14, 2)),
      s = std::stoi(line.substr(17, 2));
  return h * 3600 + m * 60 + s;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::vector<std::string> runningTasks() {
  std::vector<std::string> names;
  for (const auto& t : runtime::Tasks()) {
    if (t.state == runtime::TaskState::kRunning) names.push_back(t.name);
  }
  return names;
}

std::string featureState(std::string_view name) {
  for (const auto& f : features::List()) {
    if (f.Name == name) return f.State;
  }
  return "";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DriverTest, CaptureFileRunsThroughTheOrderedStop) {
  Scenario sc;
  sc.queryLog = true;
  sc.check = [](int code) {
    World& w = *World::current;
    std::vector<std::string> p;
    if (code != 0) p.push_back(runtime::Format("exit code %d", code));
    const std::string start = w.Line("starting, binding to");
    if (start.find("qm-redis-query version 1.7.919 (auto/1) on host 42 starting, binding to "
                   "127.0.0.1:6379 (IPv6 auto->disabled) maxConn=8000 maxDigestSlots=20000, "
                   "sending to [127.0.0.1:") == std::string::npos ||
        !start.ends_with("] and " + w.Cloud().BaseURL())) {
      p.push_back("start line: " + start);
    }
    if (w.Line("creating qm-redis-query sniffer agent for file: " + w.Dir() + "/redis.pcap")
            .empty()) {
      p.push_back("no file line");
    }
    if (w.Line("qm-redis-query version 1.7.919 exiting main").empty()) p.push_back("no end line");
    // Every hand-off of the stop came.
    if (!w.Line("gave up waiting").empty()) p.push_back(w.Line("gave up waiting"));
    std::set<std::string> verbs;
    for (const auto& r : w.Records()) {
      if (r.name.find(".verbs.") != std::string::npos && r.name.ends_with(".tput")) {
        verbs.insert(r.name);
      }
    }
    if (verbs.size() < 3) p.push_back(runtime::Format("verb counts: %v", verbs));
    // One row per distinct digest, flushed by the stop.
    const std::string rows = readFile(w.QueryLogPath());
    if (std::count(rows.begin(), rows.end(), '\n') != 3) p.push_back("query log: " + rows);
    for (std::string_view cmd : {"ping", "set", "get"}) {
      std::string lower = rows;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower.find(cmd) == std::string::npos) p.push_back("query log lacks " + std::string(cmd));
    }
    if (w.Cloud().Calls(fc::kCheckin).empty()) p.push_back("no check-in");
    if (w.Cloud().Calls(fc::kEvent).empty()) p.push_back("no start-up event");
    return p;
  };
  EXPECT_EXIT(runAgent(sc), ::testing::ExitedWithCode(0), "child exit 0");
}

// Which tasks run in a dry run and with sampling off.
TEST_F(DriverTest, DryRunAndSamplingOffStartTheirTasks) {
  struct Case {
    bool dryRun;
    bool disableSampling;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::string samplesFeature;
  };
  const std::vector<std::string> always = {"interrupt",          "FeatureSendLoop",
                                           "SampleMetrics",      "TrackSamplesDigests",
                                           "SampleStats",        "SampleSnifferEvents",
                                           "SampleLoginFailureEvents"};
  const std::vector<std::string> cloudSide = {"SendLoop", "GetApiTraffic", "ConnectToMetrics",
                                              "SendToAggregator"};
  const Case cases[] = {
      {false, false, cloudSide, {"drainStats", "drainSamples"}, "Ok"},
      {false, true, cloudSide, {"drainStats", "drainSamples"}, "Disabled"},
      {true, false, {"drainStats", "drainSamples"}, cloudSide, "Ok"},
      {true, true, {"drainStats"}, {"drainSamples", "SendLoop", "ConnectToMetrics"}, "Disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(runtime::Format("dry-run %v disable-sampling %v", c.dryRun, c.disableSampling));
    Scenario sc;
    sc.dryRun = c.dryRun;
    sc.disableSampling = c.disableSampling;
    auto seen = std::make_shared<std::vector<std::string>>();
    sc.hooks.started = [seen](core::polytick::Ticker&) { *seen = runningTasks(); };
    sc.check = [seen, c, always](int code) {
      std::vector<std::string> p;
      if (code != 0) p.push_back(runtime::Format("exit code %d", code));
      for (const auto& t : always) {
        if (!contains(*seen, t)) p.push_back("missing task " + t);
      }
      for (const auto& t : c.present) {
        if (!contains(*seen, t)) p.push_back("missing task " + t);
      }
      for (const auto& t : c.absent) {
        if (contains(*seen, t)) p.push_back("unexpected task " + t);
      }
      if (featureState("Query Samples") != c.samplesFeature) {
        p.push_back("Query Samples is " + featureState("Query Samples"));
      }
      const auto& cloud = World::current->Cloud();
      const bool cloudCalled = !cloud.Calls(fc::kCheckin).empty() || !cloud.Calls(fc::kEvent).empty();
      if (cloudCalled == c.dryRun) p.push_back(runtime::Format("check-in sent: %v", cloudCalled));
      return p;
    };
    EXPECT_EXIT(runAgent(sc), ::testing::ExitedWithCode(0), "child exit 0");
  }
}

// No device carries the binds: the stop starts 60 s later, in a dry run at once.
// (Fake time runs on while the stop does real work, hence the margins.)
TEST_F(DriverTest, NoMatchingDeviceWaitsBeforeTheStop) {
  for (bool dry : {false, true}) {
    SCOPED_TRACE(runtime::Format("dry-run %v", dry));
    Scenario sc;
    sc.file = false;
    sc.dryRun = dry;
    sc.check = [dry](int code) {
      World& w = *World::current;
      std::vector<std::string> p;
      if (code != 0) p.push_back(runtime::Format("exit code %d", code));
      const std::string none = w.Line("No capture device matched binding=[2001:db8::1]:6379");
      const std::string end = w.Line("qm-redis-query version 1.7.919 exiting main");
      if (none.empty() || end.empty()) return p.push_back("lines missing"), p;
      const int waited = secondsOf(end) - secondsOf(none);
      if (dry ? waited >= 30 : (waited < 60 || waited >= 90)) {
        p.push_back(runtime::Format("stop began %d s after the line", waited));
      }
      if (w.Line("Capture devices (").empty()) p.push_back("no device list line");
      if (!w.Line("will be:").empty()) p.push_back("a 'will be' line with no device left");
      return p;
    };
    EXPECT_EXIT(runAgent(sc), ::testing::ExitedWithCode(0), "child exit 0");
  }
}

// The stop guard names what did not end and still exits 0.
TEST_F(DriverTest, StopGuardReportsWhatDidNotEnd) {
  {
    Scenario sc;
    sc.hooks.started = [](core::polytick::Ticker& t) {
      // A periodic task that never unsubscribes.
      static auto stuck = t.Subscribe("StuckTask");
    };
    sc.check = [](int code) {
      World& w = *World::current;
      std::vector<std::string> p;
      if (code != 0) p.push_back(runtime::Format("exit code %d", code));
      if (!w.Line("qm-redis-query version 1.7.919 exiting main\n").empty() ||
          !w.Line("SendToAggregator didn't exit").empty()) {
        p.push_back("the stop ended normally");
      }
      return p;
    };
    EXPECT_EXIT(runAgent(sc), ::testing::ExitedWithCode(0),
                "exiting main. Some tickers didn't exit: \\[StuckTask\\]");
  }
  {
    Scenario sc;
    sc.hooks.aggregator = [](std::shared_ptr<core::aggregator::SampleChan> stats,
                             std::shared_ptr<core::aggregator::DoneChan>) {
      while (stats->Recv()) {
      }
      runtime::Done().Wait();  // never hands off
    };
    EXPECT_EXIT(runAgent(sc), ::testing::ExitedWithCode(0),
                "qm-redis-query version 1.7.919 exiting main. SendToAggregator didn't exit.");
  }
}

// An interrupt ends the process without the stop; the query log still gets
// the rows nobody flushed yet (time stands still: no flush tick came).
TEST_F(DriverTest, InterruptFlushesTheQueryLog) {
  Scenario sc;
  sc.queryLog = true;
  sc.moveTime = false;
  sc.hooks.started = [](core::polytick::Ticker&) {
    runtime::Go("interrupter", [] {
      // The capture has ended once "sniffer.Run" has exited; the sample
      // task then has three events to take. Once every other thread has
      // stayed blocked for a while (a receiver's nap is 5 ms at most) it
      // has taken them: with time standing still nothing else is due.
      for (;;) {
        bool exited = false;
        for (const auto& t : checkin::Snapshot().Tasks) {
          if (t.Name == "sniffer.Run" && t.Status.starts_with("Exited")) exited = true;
        }
        if (exited) break;
        std::this_thread::sleep_for(5ms);
      }
      for (int quiet = 0; quiet < 50;) {
        std::this_thread::sleep_for(1ms);
        quiet = runtime::OtherThreadsBlocked() ? quiet + 1 : 0;
      }
      if (std::ifstream(World::current->QueryLogPath()).peek() != EOF) {
        runtime::WriteStderr("query log flushed before the interrupt\n");
        _exit(98);
      }
      kill(getpid(), SIGINT);
    });
  };
  sc.check = [](int code) {
    World& w = *World::current;
    std::vector<std::string> p;
    if (code != 0) p.push_back(runtime::Format("exit code %d", code));
    const std::string rows = readFile(w.QueryLogPath());
    if (std::count(rows.begin(), rows.end(), '\n') != 3) p.push_back("query log: " + rows);
    return p;
  };
  EXPECT_EXIT(runAgent(sc), ::testing::ExitedWithCode(0), "exiting on interrupt \\[event:sent\\]");
}

// The lock refuses a second instance unless a supervisor holds it.
TEST_F(DriverTest, LockRefusesASecondInstance) {
  struct Case {
    const char* supervisor;
    int code;
    const char* pattern;
  };
  for (const Case& c : {Case{"", 5, "another instance appears to be running"},
                        Case{"1", 0, "version 1.7.919 exiting main"}}) {
    SCOPED_TRACE(c.supervisor);
    EXPECT_EXIT(
        {
          setenv("__QM_SUPERVISOR", c.supervisor, 1);
          Scenario sc;
          auto* w = new World(sc);
          (void)sys::locking::LockProcess(Current().options.lockDir,
                                          sys::locking::LockName(kName, kHost));
          RunSnifferAgent(w->MakeAgent(), "", false, [] {
            return std::unique_ptr<proto::tcp::sniffer::TcpConnectionHandler>(
                std::make_unique<proto::redis::RedisConnectionState>(QueryEvents()));
          });
          runtime::Exit(0);
        },
        ::testing::ExitedWithCode(c.code), c.pattern);
  }
}

// The hook the watchdog calls after 61 idle minutes.
TEST(CaptureRestartHookTest, PostsTheEventAndMarksPcap) {
  fc::FakeCloud cloud({.token = "t0ken"});
  ASSERT_TRUE(cloud.Start());
  fc::UseCloud use(cloud);
  checkin::ResetForTest();
  struct Case {
    bool dryRun;
    int status;  // the event post's answer; 0: fine
  };
  for (const Case& c : {Case{false, 0}, Case{false, 500}, Case{true, 0}}) {
    SCOPED_TRACE(runtime::Format("dry-run %v status %d", c.dryRun, c.status));
    cloud.ClearScripts();
    if (c.status) cloud.Script(fc::kEvent, {.status = c.status});
    const size_t events = cloud.Calls(fc::kEvent).size();
    const size_t checkins = cloud.Calls(fc::kCheckin).size();
    detail::Run r;
    r.agent = {.name = "qm-redis-query",
               .version = "1",
               .client = api_client::NewClient("t0ken"),
               .currentConfig = {}};
    r.host = kHost;
    r.dryRun = c.dryRun;
    checkin::Setup(r.agent.name, r.agent.version, "", r.agent.client);
    r.pcap = checkin::Start("Pcap");
    detail::captureRestartHook(r);
    if (c.dryRun) {
      EXPECT_EQ(cloud.Calls(fc::kEvent).size(), events);
      EXPECT_EQ(r.pcap->Get(), checkin::kStarted);
      continue;
    }
    auto posted = cloud.Calls(fc::kEvent);
    ASSERT_EQ(posted.size(), events + 1);
    auto ev = posted.back().As<api_client::Event>();
    EXPECT_EQ(ev.Type, "No TCP Captured");
    EXPECT_EQ(ev.Level, "info");
    EXPECT_EQ(ev.Host, kHost);
    EXPECT_EQ(ev.Message,
              "qm-redis-query has not sniffed traffic for the past 61 minutes; restarting");
    EXPECT_EQ(r.pcap->Get(), checkin::kError);
    std::string event;
    for (const auto& t : checkin::Snapshot().Tasks) {
      if (t.Name == "Pcap") event = t.Event;
    }
    EXPECT_EQ(event, c.status ? "" : ev.UUID);
    EXPECT_EQ(cloud.Calls(fc::kCheckin).size(), checkins + 1);
  }
}

}  // namespace
}  // namespace qm::snifferagent
