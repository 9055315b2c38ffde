/*
 * These tests run the capture-device and bind code against fake sources. The fixture replaces the
 * capture library's listing and lookup, and the OS interface list, with the fields pcap_, net_ and
 * their error fields, and installs a resolver that knows only redis.test. Log output goes to a
 * memory writer under a fake clock, so whole lines can be compared exactly. SetUp and TearDown
 * reset the one-time markers and restore the previous sources and resolver. The plain TEST cases
 * need no fixture, and the last one uses the real host.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "proto/tcp/sniffer/devices/ifaces.h"
#include "proto/tcp/sniffer/devices/netdevice.h"
#include "runtime/clock.h"
#include "runtime/duration.h"
#include "runtime/task.h"
#include "xnet/addr/addr.h"

namespace qm::proto::tcp::sniffer {
namespace {

using pcap::Interface;
using runtime::Error;
using runtime::Result;

// A text that does not parse fails the test and yields a default IP, so the table loop carries on.
IP Ip(const std::string& text) {
  auto ip = xnet::addr::ParseIP(text);
  EXPECT_TRUE(ip) << text;
  return ip.value_or(IP{});
}

TCPAddr Addr(const std::string& ip, int port) { return TCPAddr{Ip(ip), port}; }

// Builds an interface as the capture library lists it, with each address stored as the raw bytes
// of the parsed IP. Flags default to up only.
Interface Dev(std::string name, std::vector<std::string> addrs, uint32_t flags = kIfUp,
              std::string desc = "") {
  Interface d;
  d.Name = std::move(name);
  d.Description = std::move(desc);
  d.Flags = flags;
  for (const auto& a : addrs) {
    const IP ip = Ip(a);
    d.Addresses.emplace_back(ip.Bytes().begin(), ip.Bytes().end());
  }
  return d;
}

// Compares binds as text so that a failure prints readable addresses.
std::vector<std::string> Texts(const std::vector<TCPAddr>& binds) {
  std::vector<std::string> out;
  for (const auto& b : binds) out.push_back(b.String());
  return out;
}

std::vector<std::string> Texts(const std::vector<IP>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

// Devices as the capture library would list them on a small host.
std::vector<Interface> HostDevices() {
  // eth0 has a link-local IPv6 that usable() drops. dual has both families, and v6only has IPv6
  // alone. multi mixes multicast and link-local with two usable IPv4 addresses. ll has only
  // link-local addresses. lo and lo169 are loopbacks listing only a placeholder.
  return {
      Dev("eth0", {"10.0.0.5", "fe80::1"}),
      Dev("dual", {"10.0.0.5", "2001:db8::5"}),
      Dev("v6only", {"2001:db8::7"}),
      Dev("multi", {"10.0.0.5", "224.0.0.251", "10.0.1.5", "ff02::fb", "169.254.3.3"}),
      Dev("ll", {"fe80::2", "169.254.1.1"}),
      Dev("lo", {"0.0.0.0"}, kIfUp | kIfLoopback, "Loopback"),
      Dev("lo169", {"169.254.5.5"}, kIfUp | kIfLoopback),
  };
}

// Replaces every interface source and captures the log for one test.
class DevicesTest : public ::testing::Test {
 protected:
  // Resets the markers first so the source line and interface report can appear again in this
  // test.
  void SetUp() override {
    ResetOnceMarkersForTesting();
    prevSources_ = SetDeviceSources(DeviceSources{
        [this]() -> Result<std::vector<Interface>> {
          if (pcapErr_) return runtime::Fail(*pcapErr_);
          return pcap_;
        },
        [this](std::string_view name) -> Result<Interface> {
          for (const auto& d : pcap_) {
            if (d.Name == name) return d;
          }
          // An unknown name fails, which usableAddresses reports as "no iface matches".
          return runtime::Fail(runtime::ErrEOF());
        },
        [this]() -> Result<std::vector<OSInterface>> {
          if (netErr_) return runtime::Fail(*netErr_);
          return net_;
        },
    });
    // Only redis.test resolves, to two addresses, which shows that the first one is taken.
    prevResolver_ =
        xnet::addr::SetResolver([](const std::string& host) -> Result<std::vector<std::string>> {
          if (host == "redis.test") return std::vector<std::string>{"10.9.9.9", "10.9.9.10"};
          return runtime::Fail("no such host");
        });
    log::SetLevel(log::kInfo);
  }
  // Restores in reverse, so later tests and the real smoke test see the previous sources.
  void TearDown() override {
    SetDeviceSources(std::move(prevSources_));
    xnet::addr::SetResolver(std::move(prevResolver_));
    log::SetLevel(log::kInfo);
    ResetOnceMarkersForTesting();
  }

  // A whole line as the logger writes it at this test's fixed time.
  std::string Line(const std::string& level, const std::string& text) const {
    return runtime::FormatTime(clock_.Now(), "2006/01/02 15:04:05") + " [" + level + "] pid[" +
           std::to_string(::getpid()) + "] " + text;
  }
  std::vector<std::string> Lines() const { return out_->Lines(); }

  // net_ starts empty, so "any" has no addresses unless a test fills it.
  std::vector<Interface> pcap_ = HostDevices();
  std::optional<Error> pcapErr_;
  std::vector<OSInterface> net_;
  std::optional<Error> netErr_;

  // Each scoped member comes after what it wraps, so it is built after it and destroyed before it.
  mutable runtime::FakeClock clock_;
  runtime::ScopedClock useClock_{clock_};
  std::shared_ptr<log::MemoryWriter> out_ = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput useOut_{out_};

 private:
  DeviceSources prevSources_;
  xnet::addr::Resolver prevResolver_;
};

// Port() is -1 with no binds or with differing ports, and the shared port otherwise. String()
// lists flags before the binds, "Error" first, and separates binds with " | ".
TEST(NetdeviceTest, PortAndString) {
  struct Case {
    const char* name;
    Netdevice dev;
    int port;
    std::string text;
  };
  const Case cases[] = {
      {"no binds", {"eth0", {}, false, {}}, -1, "eth0()"},
      {"one port",
       {"eth0", {Addr("10.0.0.5", 6379), Addr("10.0.0.6", 6379)}, false, {}},
       6379,
       "eth0(10.0.0.5:6379 | 10.0.0.6:6379)"},
      {"ports differ",
       {"eth0", {Addr("10.0.0.5", 6379), Addr("10.0.0.5", 6380)}, false, {}},
       -1,
       "eth0(10.0.0.5:6379 | 10.0.0.5:6380)"},
      {"loopback",
       {"lo", {Addr("127.0.0.1", 6379), Addr("::1", 6379)}, true, {}},
       6379,
       "lo(IsLoopback 127.0.0.1:6379 | [::1]:6379)"},
      {"error first", {"any", {}, true, Error("x")}, -1, "any(Error IsLoopback )"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.dev.Port(), c.port) << c.name;
    EXPECT_EQ(c.dev.String(), c.text) << c.name;
  }
}

TEST(AddressClassTest, Classes) {
  struct Case {
    const char* ip;
    bool unspecified, loopback, multicast, llUnicast, llMulticast, global;
  };
  const Case cases[] = {
      {"0.0.0.0", true, false, false, false, false, false},
      {"::", true, false, false, false, false, false},
      {"127.0.0.1", false, true, false, false, false, false},
      {"127.255.0.9", false, true, false, false, false, false},
      {"::1", false, true, false, false, false, false},
      {"224.0.0.251", false, false, true, false, true, false},
      {"239.1.1.1", false, false, true, false, false, false},
      {"ff02::1", false, false, true, false, true, false},
      {"ff05::1", false, false, true, false, false, false},
      {"169.254.1.1", false, false, false, true, false, false},
      {"::ffff:169.254.1.1", false, false, false, true, false, false},
      {"fe80::1", false, false, false, true, false, false},
      {"febf::1", false, false, false, true, false, false},
      {"fec0::1", false, false, false, false, false, true},
      {"255.255.255.255", false, false, false, false, false, false},
      {"10.0.0.5", false, false, false, false, false, true},
      {"2001:db8::5", false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    const IP ip = Ip(c.ip);
    EXPECT_EQ(IsUnspecified(ip), c.unspecified) << c.ip;
    EXPECT_EQ(IsLoopback(ip), c.loopback) << c.ip;
    EXPECT_EQ(IsMulticast(ip), c.multicast) << c.ip;
    EXPECT_EQ(IsLinkLocalUnicast(ip), c.llUnicast) << c.ip;
    EXPECT_EQ(IsLinkLocalMulticast(ip), c.llMulticast) << c.ip;
    EXPECT_EQ(IsGlobalUnicast(ip), c.global) << c.ip;
  }
  EXPECT_FALSE(IsGlobalUnicast(IP{}));
  EXPECT_FALSE(IsUnspecified(IP{}));
}

// 0xff yields only six names, so the other set bits have none.
TEST(FlagNamesTest, Names) {
  EXPECT_EQ(FlagNames(0), "");
  EXPECT_EQ(FlagNames(kIfUp), "up");
  EXPECT_EQ(FlagNames(kIfLoopback | kIfUp), "up|loopback");
  EXPECT_EQ(FlagNames(0xff), "up|broadcast|loopback|pointtopoint|multicast|running");
}

// The Windows-style name passes both namings when up, because Linux naming rejects only "any". A
// down device passes neither.
TEST(CaptureCandidateTest, BothNamings) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool onLinux, onWindows;
  };
  const Case cases[] = {
      {"eth0", kIfUp, true, false},
      {"lo", kIfUp | kIfLoopback, true, false},
      {"\\Device\\NPF_{0A1B}", kIfUp, true, true},
      {"\\Device\\NPF_{0A1B}", 0, false, false},
      {"eth1", kIfLoopback, false, false},
      {"any", kIfUp, false, false},
  };
  for (const auto& c : cases) {
    Interface d = Dev(c.name, {}, c.flags);
    EXPECT_EQ(IsCaptureCandidate(d, DeviceNaming::kLinux), c.onLinux) << c.name;
    EXPECT_EQ(IsCaptureCandidate(d, DeviceNaming::kWindows), c.onWindows) << c.name;
  }
}

// The error texts show where each bind fails: splitting, port range, or lookup.
TEST_F(DevicesTest, ResolveTCPAddr) {
  struct Case {
    const char* bind;
    std::string want;  // the address text, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.5:6379", "10.0.0.5:6379", true},
      {"[::]:6379", "[::]:6379", true},
      {"[2001:db8::5]:7000", "[2001:db8::5]:7000", true},
      // A mapped address is an IPv4 one.
      {"[::ffff:10.0.0.7]:6379", "10.0.0.7:6379", true},
      {"redis.test:6380", "10.9.9.9:6380", true},
      {"gone.test:6379", "lookup gone.test: no such host", false},
      {"10.0.0.5", "address 10.0.0.5: missing port in address", false},
      {"10.0.0.5:65536", "address 10.0.0.5:65536: invalid port", false},
      {"", "address : missing port in address", false},
  };
  for (const auto& c : cases) {
    auto got = ResolveTCPAddr(c.bind);
    ASSERT_EQ(got.has_value(), c.ok) << c.bind;
    EXPECT_EQ(got ? got->String() : got.error().Text(), c.want) << c.bind;
  }
  // The mapped form comes back as an IPv4 address, which DenormalizeBindings relies on when it
  // picks a family.
  EXPECT_TRUE(ResolveTCPAddr("[::ffff:10.0.0.7]:6379")->Addr.Is4());
}

// Named devices come from HostDevices through pcap_; net_ feeds only the "any" row. Every call is
// quiet. "specific v6 not on device" keeps its address because specific binds are never checked
// against the device. In the "any" row fe80::1 appears because that list is not filtered.
TEST_F(DevicesTest, DenormalizeBindings) {
  net_ = {
      {"lo", kIfUp | kIfLoopback, {"127.0.0.1/8", "::1/128"}},
      {"eth0", kIfUp, {"10.0.0.5/24", "fe80::1/64"}},
  };
  struct Case {
    const char* name;
    const char* device;
    const char* binds;
    bool ipv6;
    std::vector<std::string> want;
    bool loopback = false;
  };
  const Case cases[] = {
      {"link-local not usable", "eth0", "0.0.0.0:6379", false, {"10.0.0.5:6379"}},
      {"v6 wildcard as v4", "eth0", "[::]:6379", false, {"10.0.0.5:6379"}},
      {"v6 wildcard, v6 on, no v6 addr", "eth0", "[::]:6379", true, {"10.0.0.5:6379"}},
      {"v6 wildcard, v6 on", "dual", "[::]:6379", true, {"10.0.0.5:6379", "[2001:db8::5]:6379"}},
      {"v4 wildcard skips v6", "dual", "0.0.0.0:6379", true, {"10.0.0.5:6379"}},
      {"specific v6, v6 off", "dual", "[2001:db8::5]:6379", false, {}},
      {"specific v6, v6 on", "dual", "[2001:db8::5]:6379", true, {"[2001:db8::5]:6379"}},
      {"specific v6 not on device", "dual", "[2001:db8::99]:6379", true, {"[2001:db8::99]:6379"}},
      {"specific v6, device without v6", "eth0", "[2001:db8::5]:6379", true, {}},
      {"v4 on v6-only device", "v6only", "10.0.0.5:6379", true, {}},
      {"v4 wildcard on v6-only device", "v6only", "0.0.0.0:6379", true, {}},
      {"v6 wildcard on v6-only device", "v6only", "[::]:6379", true, {"[2001:db8::7]:6379"}},
      {"foreign v4 on any v4 device", "eth0", "192.168.7.7:6379", false, {"192.168.7.7:6379"}},
      {"mapped is v4", "eth0", "[::ffff:10.0.0.7]:6379", false, {"10.0.0.7:6379"}},
      {"wildcard over several addresses, two ports",
       "multi",
       "0.0.0.0:6380,0.0.0.0:6379",
       false,
       {"10.0.0.5:6379", "10.0.0.5:6380", "10.0.1.5:6379", "10.0.1.5:6380"}},
      {"duplicates once",
       "eth0",
       "10.0.0.5:6379,0.0.0.0:6379,10.0.0.5:6379",
       false,
       {"10.0.0.5:6379"}},
      {"byte order of texts",
       "eth0",
       "10.0.0.9:6379,10.0.0.10:6379",
       false,
       {"10.0.0.10:6379", "10.0.0.9:6379"}},
      {"bad binds skipped", "eth0", "gone.test:6379,redis.test:6379,x", false, {"10.9.9.9:6379"}},
      {"only link-local", "ll", "0.0.0.0:6379", true, {}},
      {"loopback 0.0.0.0", "lo", "0.0.0.0:6379", false, {"127.0.0.1:6379"}, true},
      {"loopback 0.0.0.0, v6", "lo", "[::]:6379", true, {"127.0.0.1:6379", "[::1]:6379"}, true},
      {"loopback 169.254", "lo169", "0.0.0.0:6379", false, {"127.0.0.1:6379"}, true},
      {"unknown device", "eth9", "0.0.0.0:6379", false, {}},
      {"name in another naming", "\\Device\\NPF_eth0", "0.0.0.0:6379", false, {}},
      {"test device", "QMtestDEV", "0.0.0.0:6379", false, {"127.0.0.1:6379"}},
      {"test device, v6", "QMtestDEV", "[::]:6379", true, {"127.0.0.1:6379", "[::1]:6379"}},
      {"any: every address unfiltered",
       "any",
       "[::]:6379",
       true,
       {"10.0.0.5:6379", "127.0.0.1:6379", "[::1]:6379", "[fe80::1]:6379"}},
  };
  for (const auto& c : cases) {
    Netdevice d = DenormalizeBindings(c.binds, c.ipv6, true, c.device);
    EXPECT_EQ(d.Name, c.device) << c.name;
    EXPECT_EQ(Texts(d.Binds), c.want) << c.name;
    EXPECT_EQ(d.IsLoopback, c.loopback) << c.name;
    // Every row here, including the unknown device and the one named under the other naming, ends
    // without an error.
    EXPECT_FALSE(d.Err) << c.name << ": " << d.Err->Text();
  }
}

// The three ways "any" ends with Err. "garbage/8" does not parse, so neither family is found. The
// first row lists successfully but yields no addresses, so nothing follows the colon.
TEST_F(DevicesTest, DeviceErrors) {
  struct Case {
    const char* name;
    std::vector<OSInterface> net;
    std::optional<Error> netErr;
    std::string err;
  };
  const Case cases[] = {
      {"no address", {{"lo", kIfUp, {}}}, {}, "iface any error retrieving addresses: "},
      {"listing fails",
       {},
       Error("netlink down"),
       "iface any error retrieving addresses: netlink down"},
      {"neither family",
       {{"x", kIfUp, {"garbage/8"}}},
       {},
       "iface any does not support IPv4 nor IPv6"},
  };
  for (const auto& c : cases) {
    net_ = c.net;
    netErr_ = c.netErr;
    Netdevice d = DenormalizeBindings("0.0.0.0:6379", false, true, "any");
    ASSERT_TRUE(d.Err) << c.name;
    EXPECT_EQ(d.Err->Text(), c.err) << c.name;
    EXPECT_TRUE(d.Binds.empty()) << c.name;
  }
  EXPECT_TRUE(Lines().empty());
}

// The source line appears in the first run because SetUp reset its marker. The run after the clear
// leaves it out because the marker is already set.
TEST_F(DevicesTest, BindLinesOfOneDevice) {
  log::SetLevel(log::kDebug);
  Netdevice d = DenormalizeBindings("[::]:6379,192.168.7.7:6380,gone.test:1,[2001:db8::9]:6379",
                                    false, false, "dual");
  EXPECT_EQ(Texts(d.Binds), (std::vector<std::string>{"10.0.0.5:6379", "192.168.7.7:6380"}));
  const std::vector<std::string> want = {
      Line("INFO",
           "bindingscsv [::]:6379,192.168.7.7:6380,gone.test:1,[2001:db8::9]:6379 iface dual"),
      Line("INFO", "Using pcap package to list network interfaces"),
      Line("INFO", "iface dual has addr: [10.0.0.5 2001:db8::5]"),
      Line("INFO", "ResolveTCPAddr [::]:6379 => [::]:6379 (IPv6) => 0.0.0.0:6379 (IPv4)"),
      Line("DEBUG", "tcpAddr IP IsUnspecified"),
      Line("DEBUG", "if 10.0.0.5 ip 10.0.0.5 (IPv4)"),
      Line("DEBUG", "if 2001:db8::5 ip 2001:db8::5 (IPv6) -- skipping (bind is IPv4)"),
      Line("INFO", "ResolveTCPAddr 192.168.7.7:6380 => 192.168.7.7:6380 (IPv4)"),
      Line("DEBUG", "ip 192.168.7.7 (IPv4)"),
      Line("WARN", "Unable to resolve TCP address gone.test:1: lookup gone.test: no such host"),
      Line("INFO",
           "ResolveTCPAddr [2001:db8::9]:6379 => [2001:db8::9]:6379 (IPv6) -- skipping "
           "(specific IPv6)"),
      Line("INFO", "Bind: 10.0.0.5:6379 (IPv4)"),
      Line("INFO", "Bind: 192.168.7.7:6380 (IPv4)"),
  };
  EXPECT_EQ(Lines(), want);

  // With IPv6 on, the same device keeps its IPv6 side.
  out_->Clear();
  // With ipv6 on and an IPv6 address on the device, the wildcard stays IPv6 and expands to both
  // families.
  DenormalizeBindings("[::]:6379", true, false, "dual");
  const std::vector<std::string> want6 = {
      Line("INFO", "bindingscsv [::]:6379 iface dual"),
      Line("INFO", "iface dual has addr: [10.0.0.5 2001:db8::5]"),
      Line("INFO", "ResolveTCPAddr [::]:6379 => [::]:6379 (IPv6)"),
      Line("DEBUG", "tcpAddr IP IsUnspecified"),
      Line("DEBUG", "if 10.0.0.5 ip 10.0.0.5 (IPv4)"),
      Line("DEBUG", "if 2001:db8::5 ip 2001:db8::5 (IPv6)"),
      Line("INFO", "Bind: 10.0.0.5:6379 (IPv4)"),
      Line("INFO", "Bind: [2001:db8::5]:6379 (IPv6)"),
  };
  EXPECT_EQ(Lines(), want6);
}

// Each row checks only the INFO lines written after the "bindingscsv" line, at the default info
// level.
TEST_F(DevicesTest, AddressLines) {
  net_ = {{"eth0", kIfUp, {"10.0.0.5/24", "fe80::1/64"}}};
  struct Case {
    const char* device;
    const char* binds;
    std::vector<std::string> lines;  // INFO texts after "bindingscsv"
  };
  const Case cases[] = {
      {"lo",
       "0.0.0.0:6379",
       {"iface lo will be used to sniff localhost", "iface lo has addr: [127.0.0.1]",
        "ResolveTCPAddr 0.0.0.0:6379 => 0.0.0.0:6379 (IPv4)", "Bind: 127.0.0.1:6379 (IPv4)"}},
      {"ll", "0.0.0.0:6379", {"iface ll does not have sniffable addresses: [fe80::2 169.254.1.1]"}},
      {"eth9", "0.0.0.0:6379", {"no iface matches eth9"}},
      {"v6only",
       "10.0.0.1:6379",
       {"iface v6only has addr: [2001:db8::7]",
        "ResolveTCPAddr 10.0.0.1:6379 => 10.0.0.1:6379 (IPv4) -- skipping (iface !IPv4)"}},
      {"QMtestDEV",
       "127.0.0.1:6379",
       {"testing device addr: [127.0.0.1 ::1]",
        "ResolveTCPAddr 127.0.0.1:6379 => 127.0.0.1:6379 (IPv4)", "Bind: 127.0.0.1:6379 (IPv4)"}},
      {"any",
       "10.0.0.5:6379",
       {"iface any addresses: [10.0.0.5/24 fe80::1/64]",
        "ResolveTCPAddr 10.0.0.5:6379 => 10.0.0.5:6379 (IPv4)", "Bind: 10.0.0.5:6379 (IPv4)"}},
  };
  DenormalizeBindings("", false, true, "eth0");  // a quiet call leaves the source line
  for (const auto& c : cases) {
    out_->Clear();
    DenormalizeBindings(c.binds, false, false, c.device);
    std::vector<std::string> want = {
        Line("INFO", std::string("bindingscsv ") + c.binds + " iface " + c.device)};
    // Only "lo", the first row, gets the source line: the quiet call above left the marker unset,
    // and later rows find it set.
    if (std::string_view(c.device) == "lo") {
      want.push_back(Line("INFO", "Using pcap package to list network interfaces"));
    }
    for (const auto& l : c.lines) want.push_back(Line("INFO", l));
    EXPECT_EQ(Lines(), want) << c.device;
  }

  // The error of "any" is its WARN line.
  out_->Clear();
  // The listing succeeds but is empty, so the warning has nothing after the colon.
  net_.clear();
  DenormalizeBindings("0.0.0.0:6379", false, false, "any");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         Line("INFO", "bindingscsv 0.0.0.0:6379 iface any"),
                         Line("WARN", "iface any error retrieving addresses: "),
                     }));
}

// Debug level, error paths and both ipv6 settings still write nothing when quiet is set.
TEST_F(DevicesTest, QuietWritesNothing) {
  log::SetLevel(log::kDebug);
  net_ = {{"x", kIfUp, {"garbage"}}};
  for (const char* dev : {"dual", "lo", "ll", "eth9", "v6only", "any", "QMtestDEV"}) {
    DenormalizeBindings("[::]:6379,0.0.0.0:1,gone.test:2,[2001:db8::5]:3,10.0.0.1:4", false, true,
                        dev);
    DenormalizeBindings("[::]:6379,0.0.0.0:1,gone.test:2,[2001:db8::5]:3,10.0.0.1:4", true, true,
                        dev);
  }
  EXPECT_EQ(Lines(), std::vector<std::string>{});
}

// "any" and the down eth2 are ignored. The listing's order is kept in both the names and the debug
// lines.
TEST_F(DevicesTest, NetworkDevices) {
  log::SetLevel(log::kDebug);
  pcap_ = {
      Dev("eth0", {"10.0.0.5", "fe80::1"}, kIfUp, "Ethernet"),
      Dev("any", {"10.0.0.5"}),
      Dev("eth2", {"10.0.2.5"}, 0),
      Dev("lo", {"127.0.0.1", "::1"}, kIfUp | kIfLoopback),
  };
  auto names = NetworkDevices();
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"eth0", "lo"}));
  EXPECT_EQ(
      Lines(),
      (std::vector<std::string>{
          Line("INFO", "Using pcap package to list network interfaces"),
          Line("DEBUG",
               "Monitoring <Iface: eth0> <Flags: up> <Desc: Ethernet> <Addrs: [10.0.0.5 fe80::1]>"),
          Line("DEBUG", "Ignoring <Iface: any> <Flags: up> <Desc: > <Addrs: [10.0.0.5]>"),
          Line("DEBUG", "Ignoring <Iface: eth2> <Flags: > <Desc: > <Addrs: [10.0.2.5]>"),
          Line("DEBUG",
               "Monitoring <Iface: lo> <Flags: up|loopback> <Desc: > <Addrs: [127.0.0.1 ::1]>"),
      }));

  // The source line is written once.
  out_->Clear();
  log::SetLevel(log::kInfo);
  // The marker is set and debug is off, so a second call writes nothing.
  EXPECT_TRUE(NetworkDevices());
  EXPECT_EQ(Lines(), std::vector<std::string>{});

  pcap_ = {Dev("eth2", {"10.0.2.5"}, 0)};
  EXPECT_EQ(NetworkDevices().error().Text(), "No valid network interfaces detected");
  pcapErr_ = Error("no permission");
  auto failed = NetworkDevices();
  EXPECT_EQ(failed.error().Text(), "Cannot list network interfaces: no permission");
  // The wrapped error still matches the listing error.
  EXPECT_TRUE(failed.error().Is(*pcapErr_));
}

// The default hook is in place, so lo gains the binds of eth0 and eth1. ll stays with no binds,
// and the down device is never a candidate.
TEST_F(DevicesTest, CaptureDevicesAndLoopbackMerge) {
  pcap_ = {
      Dev("eth0", {"10.0.0.5", "fe80::1"}),
      Dev("lo", {"0.0.0.0"}, kIfUp | kIfLoopback),
      Dev("eth1", {"10.0.1.5"}),
      Dev("ll", {"fe80::2"}),
      Dev("down", {"10.0.3.5"}, 0),
  };
  std::vector<std::string> got;
  for (const auto& d : GetCaptureDevices("", "0.0.0.0:6379", false, true))
    got.push_back(d.String());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "eth0(10.0.0.5:6379)",
                     "lo(IsLoopback 127.0.0.1:6379 | 10.0.0.5:6379 | 10.0.1.5:6379)",
                     "eth1(10.0.1.5:6379)",
                     "ll()",
                 }));

  // One named device alone; a device with an error is left out.
  got.clear();
  for (const auto& d : GetCaptureDevices("eth1", "0.0.0.0:6379", false, true))
    got.push_back(d.String());
  EXPECT_EQ(got, std::vector<std::string>{"eth1(10.0.1.5:6379)"});
  // With net_ empty, "any" gets Err and is dropped, which leaves nothing.
  EXPECT_TRUE(GetCaptureDevices("any", "0.0.0.0:6379", false, true).empty());

  // A failed listing gives no candidates.
  pcapErr_ = Error("no permission");
  EXPECT_TRUE(GetCaptureDevices("", "0.0.0.0:6379", false, true).empty());
}

TEST(LoopbackMergeTest, AppendsInDeviceAndBindOrder) {
  std::vector<Netdevice> devs = {
      {"lo", {Addr("127.0.0.1", 6379), Addr("10.0.0.6", 6379)}, true, {}},
      {"eth0", {Addr("10.0.0.5", 6379)}, false, {}},
      {"broken", {Addr("10.9.0.1", 6379)}, false, Error("x")},
      {"eth1",
       {Addr("10.0.0.6", 6379), Addr("10.0.0.5", 6379), Addr("2001:db8::5", 6379)},
       false,
       {}},
      {"lo2", {}, true, {}},
      {"lo-broken", {}, true, Error("x")},
  };
  addAddressesToLoopbacks(devs);
  EXPECT_EQ(Texts(devs[0].Binds),
            (std::vector<std::string>{"127.0.0.1:6379", "10.0.0.6:6379", "10.0.0.5:6379",
                                      "[2001:db8::5]:6379"}));
  EXPECT_EQ(Texts(devs[4].Binds),
            (std::vector<std::string>{"10.0.0.5:6379", "10.0.0.6:6379", "[2001:db8::5]:6379"}));
  EXPECT_TRUE(devs[5].Binds.empty());
  EXPECT_EQ(devs[3].Binds.size(), 3u);  // non-loopback devices keep theirs
}

// The hook replaces the default merge, so lo is not merged and is then removed by pop_back.
TEST_F(DevicesTest, CaptureDevicesHook) {
  int calls = 0;
  auto prev = SetCaptureDevicesHook([&](std::vector<Netdevice>& devs) {
    ++calls;
    devs.pop_back();
  });
  pcap_ = {Dev("eth0", {"10.0.0.5"}), Dev("lo", {"127.0.0.1"}, kIfUp | kIfLoopback)};
  auto devs = GetCaptureDevices("", "0.0.0.0:6379", false, true);
  SetCaptureDevicesHook(std::move(prev));
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].String(), "eth0(10.0.0.5:6379)");
}

// The second call writes nothing because the marker stays set. Each table row resets it to check
// the failure and empty warnings of both sources.
TEST_F(DevicesTest, InterfaceReportOnce) {
  pcap_ = {Dev("eth0", {"10.0.0.5", "fe80::1"}), Dev("lo", {"127.0.0.1"}, kIfUp | kIfLoopback)};
  net_ = {
      {"lo", kIfUp | kIfLoopback | kIfRunning, {"127.0.0.1/8", "::1/128"}},
      {"eth0", kIfUp | kIfBroadcast | kIfMulticast, {"10.0.0.5/24"}},
      {"wg0", kIfPointToPoint, {}},
  };
  GetCaptureDevices("eth0", "10.0.0.5:6379", false, true);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         Line("INFO",
                              "IFlist/pcap: <Iface: eth0 Flags: up Addrs: [10.0.0.5 fe80::1]> "
                              "<Iface: lo Flags: up|loopback Addrs: [127.0.0.1]>"),
                         Line("INFO",
                              "IFlist/net: <Iface: lo Flags: up|loopback|running Addrs: "
                              "[127.0.0.1/8 ::1/128]> <Iface: eth0 Flags: up|broadcast|multicast "
                              "Addrs: [10.0.0.5/24]> <Iface: wg0 Flags: pointtopoint Addrs: []>"),
                     }));
  out_->Clear();
  GetCaptureDevices("eth0", "10.0.0.5:6379", false, true);
  EXPECT_EQ(Lines(), std::vector<std::string>{});

  struct Case {
    std::vector<Interface> pcap;
    std::optional<Error> pcapErr;
    std::vector<OSInterface> net;
    std::optional<Error> netErr;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{},
       Error("denied"),
       {},
       Error("no netlink"),
       {"IFlist/pcap: cannot list network interfaces: denied",
        "IFlist/net: cannot list network interfaces: no netlink"}},
      {{},
       {},
       {},
       {},
       {"IFlist/pcap: no network interfaces detected",
        "IFlist/net: no network interfaces detected"}},
  };
  for (const auto& c : cases) {
    ResetOnceMarkersForTesting();
    out_->Clear();
    pcap_ = c.pcap;
    pcapErr_ = c.pcapErr;
    net_ = c.net;
    netErr_ = c.netErr;
    GetCaptureDevices("eth0", "10.0.0.5:6379", false, true);
    std::vector<std::string> want;
    for (const auto& l : c.lines) want.push_back(Line("WARN", l));
    EXPECT_EQ(Lines(), want);
  }
}

// Eight concurrent callers with an empty device name each reach both one-time lines, and the
// exchanges let exactly one of each through.
TEST_F(DevicesTest, InterfaceReportOnceAcrossTasks) {
  net_ = {{"eth0", kIfUp, {"10.0.0.5/24"}}};
  std::vector<runtime::Task> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(runtime::Go("devices-" + std::to_string(i),
                                [] { GetCaptureDevices("", "0.0.0.0:6379", false, true); }));
  }
  for (auto& t : tasks) t.Join();
  int reports = 0, sources = 0;
  for (const auto& l : Lines()) {
    reports += l.find("IFlist/pcap:") != std::string::npos;
    sources += l.find("Using pcap package") != std::string::npos;
  }
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(sources, 1);
}

TEST_F(DevicesTest, SniffableDeviceIPs) {
  net_ = {
      {"eth0", kIfUp, {"10.0.0.5/24", "fe80::1/64", "2001:db8::5/64"}},
      {"eth1", kIfUp, {"10.0.0.6/24", "10.0.0.5/24", "bad"}},
      {"lo", kIfUp | kIfLoopback, {"127.0.0.1/8", "::1/128"}},
      {"docker0", kIfUp, {"172.17.0.1/16", "255.255.255.255/32", "224.0.0.1/32", "0.0.0.0/0"}},
  };
  struct Case {
    const char* pattern;
    bool ipv6;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"^eth", false, {"10.0.0.5", "10.0.0.6"}},
      {"^eth", true, {"10.0.0.5", "2001:db8::5", "10.0.0.6"}},
      {"th", false, {"10.0.0.5", "10.0.0.6"}},
      {"docker0|eth1", false, {"10.0.0.6", "10.0.0.5", "172.17.0.1"}},
      {"", false, {"10.0.0.5", "10.0.0.6", "172.17.0.1"}},
      {"^lo$", true, {}},
      {"eth(", false, {}},
      {"wlan", true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(SniffableDeviceIPs(c.pattern, c.ipv6)), c.want) << c.pattern;
  }
  netErr_ = Error("no netlink");
  EXPECT_TRUE(SniffableDeviceIPs("", true).empty());
}

// The real sources on this machine's loopback device.
TEST(RealDevicesTest, LoopbackSmoke) {
  auto ifcs = SystemInterfaces();
  ASSERT_TRUE(ifcs) << ifcs.error().Text();
  const OSInterface* lo = nullptr;
  for (const auto& i : *ifcs) {
    if (i.Name == "lo") lo = &i;
  }
  if (lo == nullptr) GTEST_SKIP() << "no device named lo";
  EXPECT_NE(lo->Flags & kIfLoopback, 0u);
  EXPECT_NE(std::find(lo->Addrs.begin(), lo->Addrs.end(), "127.0.0.1/8"), lo->Addrs.end());

  if (!pcap::FindOneDev("lo")) GTEST_SKIP() << "libpcap does not list lo here";
  Netdevice d = DenormalizeBindings("0.0.0.0:6379", false, true, "lo");
  EXPECT_TRUE(d.IsLoopback);
  EXPECT_FALSE(d.Err);
  EXPECT_EQ(Texts(d.Binds), std::vector<std::string>{"127.0.0.1:6379"});
}

}  // namespace
}  // namespace qm::proto::tcp::sniffer
