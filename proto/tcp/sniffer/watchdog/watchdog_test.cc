#include "proto/tcp/sniffer/watchdog/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "proto/tcp/sniffer/devices/ifaces.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "xnet/addr/addr.h"
#include "xnet/addr/ip.h"

namespace qm::proto::tcp::sniffer {
namespace {

using runtime::Result;
using namespace std::chrono_literals;

pcap::Interface Eth0() {
  pcap::Interface d;
  d.Name = "eth0";
  d.Flags = kIfUp;
  const auto ip = xnet::addr::ParseIP("10.0.0.5");
  d.Addresses.emplace_back(ip->Bytes().begin(), ip->Bytes().end());
  return d;
}

// One watchdog on a fake clock, over a host with the device eth0 and a name
// "redis.test" whose address the test changes. Its periods and counts are
// written out rather than read from watchdog.h, so a wrong constant fails.
class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requestSeen = 0;
    responseSeen = 0;
    prevSources_ = SetDeviceSources(DeviceSources{
        [] { return Result<std::vector<pcap::Interface>>(std::vector{Eth0()}); },
        [](std::string_view name) -> Result<pcap::Interface> {
          if (name == "eth0") return Eth0();
          return runtime::Fail(runtime::ErrEOF());
        },
        [] {
          return Result<std::vector<OSInterface>>(
              std::vector<OSInterface>{{"eth0", kIfUp, {"10.0.0.5/24"}}});
        },
    });
    prevResolver_ = xnet::addr::SetResolver(
        [this](const std::string& host) -> Result<std::vector<std::string>> {
          std::lock_guard lk(mu_);
          if (host != "redis.test" || address_.empty()) return runtime::Fail("no such host");
          return std::vector<std::string>{address_};
        });
    log::SetLevel(log::kDebug);
  }
  void TearDown() override {
    quit_.Close();
    if (task_.Joinable()) {
      task_.Join();
      // Every way out breaks the captures once, on a task of its own.
      WaitFor([this] { return breaks_ == 1; });
    }
    SetDeviceSources(std::move(prevSources_));
    xnet::addr::SetResolver(std::move(prevResolver_));
    log::SetLevel(log::kInfo);
  }

  void SetAddress(std::string a) {
    std::lock_guard lk(mu_);
    address_ = std::move(a);
  }

  void Start(std::string binding) {
    std::function<void()> hook = [this] { ++restarts_; };
    task_ = runtime::Go("watchdog", [this, binding, hook] {
      Watchdog(
          {"eth0"}, binding, false, quit_,
          WatchdogHealth{[this] { ++oks_; }, [this](std::string_view) { ++errors_; }}, hook,
          WatchdogActions{[this](int code) { exits_.push_back(code); }, [this] { ++breaks_; }});
    });
    WaitFor([this] { return Has("Network watchdog started"); });
  }

  // One minute: the traffic flags as given, then the tick, then wait until
  // the watchdog has judged it.
  void Minute(bool request, bool reply) {
    if (request) requestSeen = 1;
    if (reply) responseSeen = 1;
    const int before = Judged();
    clock_.BlockUntilWaiters(1);
    clock_.Advance(60s);
    WaitFor([&] { return Judged() > before; });
  }

  // Each tick ends in one of: Ok, the idle debug line, a warning.
  int Judged() const {
    int n = oks_;
    for (const auto& l : out_->Lines()) {
      if (l.find("inactivityMinutes") != std::string::npos || l.find("[WARN]") != std::string::npos)
        ++n;
    }
    return n;
  }
  bool Has(std::string_view text) const {
    for (const auto& l : out_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string Warning() const {
    for (const auto& l : out_->Lines()) {
      auto at = l.find("[WARN] ");
      if (at != std::string::npos) return l.substr(l.find("] ", at + 7) + 2);
    }
    return "";
  }
  // The tick that gives a reason reports Ok before it logs the reason, so a
  // judged tick does not yet mean its warning is written.
  std::string AwaitWarning() const {
    WaitFor([this] { return !Warning().empty(); });
    return Warning();
  }
  template <class F>
  static void WaitFor(F done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(done());
  }

  runtime::FakeClock clock_;
  runtime::ScopedClock useClock_{clock_};
  std::shared_ptr<log::MemoryWriter> out_ = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput useOut_{out_};
  runtime::Done quit_;
  runtime::Task task_;
  std::atomic<int> oks_{0}, errors_{0}, restarts_{0}, breaks_{0};
  std::vector<int> exits_;

 private:
  std::mutex mu_;
  std::string address_ = "10.9.9.9";
  DeviceSources prevSources_;
  xnet::addr::Resolver prevResolver_;
};

TEST_F(WatchdogTest, Fingerprint) {
  EXPECT_EQ(computeCurrentBindings({"eth0"}, "redis.test:6379", false), "eth0-10.9.9.9:6379-");
  EXPECT_EQ(computeCurrentBindings({"eth0"}, "0.0.0.0:6379,0.0.0.0:6380", false),
            "eth0-10.0.0.5:6379-10.0.0.5:6380-");
  EXPECT_EQ(computeCurrentBindings({}, "0.0.0.0:6379", false), "eth0-10.0.0.5:6379-");
  EXPECT_EQ(computeCurrentBindings({"eth0", "eth9"}, "0.0.0.0:6379", false), "eth0-10.0.0.5:6379-");
  EXPECT_EQ(computeCurrentBindings({"eth0"}, "gone.test:6379", false), "");
  EXPECT_EQ(computeCurrentBindings({"eth0"}, "not a bind", false), "");
}

TEST_F(WatchdogTest, TwoWayTrafficEveryMinuteNeverActs) {
  Start("redis.test:6379");
  for (int i = 0; i < 5; ++i) Minute(true, true);
  EXPECT_EQ(oks_, 5);
  EXPECT_EQ(errors_, 0);
  EXPECT_EQ(breaks_, 0);
  EXPECT_EQ(Warning(), "");
  // A request in one minute and the reply in the next make the second active.
  Minute(true, false);
  Minute(false, true);
  EXPECT_EQ(oks_, 6);
  EXPECT_EQ(errors_, 0);
}

TEST_F(WatchdogTest, ChangedAddressBreaksCapturesAndArmsTheExit) {
  Start("redis.test:6379");
  Minute(true, true);
  SetAddress("10.9.9.8");
  Minute(true, true);
  EXPECT_EQ(AwaitWarning(),
            "Bindings ([eth0]/redis.test:6379/false) changed from {eth0-10.9.9.9:6379-} to "
            "{eth0-10.9.9.8:6379-}");
  WaitFor([&] { return breaks_ == 1; });
  EXPECT_EQ(restarts_, 0);
  clock_.Advance(20s - 1ms);
  EXPECT_TRUE(exits_.empty());
  clock_.Advance(1ms);
  EXPECT_EQ(exits_, std::vector<int>{0});
  // It waits for the driver's stop, then ends.
  quit_.Close();
  task_.Join();
  EXPECT_TRUE(Has("BreakLoop worked"));
}

TEST_F(WatchdogTest, UnresolvableForFifteenChecks) {
  Start("redis.test:6379");
  SetAddress("");
  for (int i = 1; i < 15; ++i) Minute(true, true);
  EXPECT_EQ(Warning(), "");
  Minute(true, true);
  EXPECT_EQ(AwaitWarning(),
            "Bindings ([eth0]/redis.test:6379/false) changed from {eth0-10.9.9.9:6379-} to "
            "{unresolvable}");
  EXPECT_EQ(restarts_, 0);
}

TEST_F(WatchdogTest, NeverResolvedGivesUpOnTheFifteenthCheck) {
  SetAddress("");
  Start("redis.test:6379");
  for (int i = 1; i < 15; ++i) Minute(true, true);
  EXPECT_EQ(Warning(), "");
  Minute(true, true);
  EXPECT_EQ(AwaitWarning(), "Could not resolve bindings");
}

TEST_F(WatchdogTest, SixtyOneIdleMinutes) {
  Start("redis.test:6379");
  for (int i = 1; i < 61; ++i) Minute(false, true);  // replies only
  EXPECT_EQ(Warning(), "");
  EXPECT_EQ(errors_, 59);  // from the second idle minute on
  EXPECT_TRUE(Has("Network watchdog inactivityMinutes = 60"));
  Minute(false, false);
  EXPECT_EQ(AwaitWarning(), "No sniffer activity in 61 minutes, forcing agent exit");
  WaitFor([&] { return restarts_ == 1 && breaks_ == 1; });
}

TEST_F(WatchdogTest, QuitWhileWatching) {
  Start("redis.test:6379");
  Minute(true, true);
  quit_.Close();
  task_.Join();
  EXPECT_TRUE(Has("Network watchdog was asked to quit"));
  WaitFor([&] { return breaks_ == 1; });
  clock_.Advance(10s - 1ms);
  EXPECT_TRUE(exits_.empty());
  clock_.Advance(1ms);
  EXPECT_EQ(exits_, std::vector<int>{0});
}

}  // namespace
}  // namespace qm::proto::tcp::sniffer
