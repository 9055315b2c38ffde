// Capture devices and the concrete server binds each of them must capture.
#include <re2/re2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "log/log.h"
#include "proto/tcp/sniffer/devices/ifaces.h"
#include "proto/tcp/sniffer/devices/netdevice.h"
#include "runtime/format.h"
#include "runtime/strings.h"
#include "xnet/addr/addr.h"
#include "xnet/addr/hostport.h"

namespace qm::proto::tcp::sniffer {

namespace {

// Set by the first caller, which writes the line or the report; plain
// atomics rather than once flags so tests can set them back.
std::atomic<bool> sourceNamed{false};
// Guards reportInterfaces the same way sourceNamed guards nameListSource; exchange(true) returns
// the old value, so only the first caller since the last reset sees false.
std::atomic<bool> interfacesReported{false};

// Guards the hook slot behind hookRef. GetCaptureDevices copies the hook under this lock and runs
// the copy after unlocking, so a hook can call SetCaptureDevicesHook without deadlocking on this
// non-recursive mutex.
std::mutex hookMu;
// A function-local static gets its default on first use, so it does not depend on the order in
// which files initialise their statics. The default merges the binds of other devices into
// loopback devices.
CaptureDevicesHook& hookRef() {
  static CaptureDevicesHook hook = addAddressesToLoopbacks;
  return hook;
}

// The log lines of the bind expansion; none at all when quiet.
struct Lines {
  // When true, every method returns without logging, warnings included, so a quiet
  // DenormalizeBindings writes nothing at any level.
  bool quiet;

  // Each method forwards to the logger call of the same level; filtering by level is left to the
  // logger.
  template <typename... A>
  void Infof(log::FormatAt f, const A&... a) const {
    if (!quiet) log::Printf(f, a...);
  }
  template <typename... A>
  void Infoln(log::OperandAt first, const A&... rest) const {
    if (!quiet) log::Println(first, rest...);
  }
  template <typename... A>
  void Warnf(log::FormatAt f, const A&... a) const {
    if (!quiet) log::Warnf(f, a...);
  }
  template <typename... A>
  void Debugf(log::FormatAt f, const A&... a) const {
    if (!quiet) log::Debugf(f, a...);
  }
  template <typename... A>
  void Debugln(log::OperandAt first, const A&... rest) const {
    if (!quiet) log::Debugln(first, rest...);
  }
};

// A quiet caller leaves the line to the next caller that is not.
void nameListSource(bool quiet) {
  // Because of short-circuiting, a quiet call never touches the flag, so it stays false for the
  // next caller that is not quiet. The exchange lets only one of several concurrent callers see
  // false.
  if (quiet || sourceNamed.exchange(true)) return;
  log::Printf("Using pcap package to list network interfaces");
}

std::string_view cutPrefixLength(std::string_view addr) { return addr.substr(0, addr.find('/')); }

// Byte strings that IPOfBytes does not accept are skipped without a log line.
std::vector<IP> addressesOf(const pcap::Interface& d) {
  std::vector<IP> out;
  for (const auto& b : d.Addresses) {
    if (auto ip = IPOfBytes(b)) out.push_back(*ip);
  }
  return out;
}

bool usable(const IP& ip) {
  return !IsLinkLocalUnicast(ip) && !IsLinkLocalMulticast(ip) && !IsMulticast(ip) &&
         !IsUnspecified(ip);
}

// The loopback flag is set from the device even when addrs ends up empty.
struct DeviceAddresses {
  std::vector<std::string> addrs;
  bool loopback = false;
};

// The addresses of a named device that can carry server traffic.
DeviceAddresses usableAddresses(std::string_view name, bool ipv6, const Lines& out) {
  nameListSource(out.quiet);
  DeviceAddresses res;
  // Looks the name up in the capture library's list, not the OS list. An unknown name returns an
  // empty result with loopback false, and the caller treats that as a device with nothing to bind.
  auto dev = FindCaptureDevice(name);
  if (!dev) {
    out.Infof("no iface matches %s", name);
    return res;
  }
  res.loopback = (dev->Flags & kIfLoopback) != 0;
  const std::vector<IP> all = addressesOf(*dev);
  for (const IP& ip : all) {
    if (usable(ip)) {
      res.addrs.push_back(ip.String());
      continue;
    }
    const std::string text = ip.String();
    // The loopback device may list a placeholder in place of 127.0.0.1.
    if (res.loopback && (text == "0.0.0.0" || text.starts_with("169.254."))) {
      out.Infof("iface %s will be used to sniff localhost", name);
      res.addrs.push_back("127.0.0.1");
      if (ipv6) res.addrs.push_back("::1");
    }
  }
  if (res.addrs.empty()) {
    // Logs `all`, the unfiltered list, so the line shows the addresses that were rejected.
    out.Infof("iface %s does not have sniffable addresses: %v", name, all);
  } else {
    out.Infof("iface %s has addr: %v", name, res.addrs);
  }
  return res;
}

// Keeps the listed text next to the parsed IP; the text is used only in debug lines.
struct DeviceAddr {
  std::string text;  // as listed, prefix length included
  IP ip;
};

// Used when a wildcard IPv6 bind is watched on its IPv4 side.
const IP kIPv4Any = IP::V4({0, 0, 0, 0});

}  // namespace

// A device that is down never qualifies. Windows naming needs a '{' in the name, as in
// "\\Device\\NPF_{0A1B}". Linux naming takes every up device except the pseudo-device "any". The
// last return covers enum values that match no case.
bool IsCaptureCandidate(const pcap::Interface& dev, DeviceNaming naming) {
  if ((dev.Flags & kIfUp) == 0) return false;
  switch (naming) {
    case DeviceNaming::kWindows:
      return dev.Name.find('{') != std::string::npos;
    case DeviceNaming::kLinux:
      return dev.Name != "any";
  }
  return false;
}

runtime::Result<TCPAddr> ResolveTCPAddr(std::string_view bind) {
  auto hp = xnet::addr::SplitHostPort(bind);
  if (!hp) return runtime::Fail(hp.error());
  const auto& [host, portText] = *hp;
  auto port = xnet::addr::ParseInt(portText);
  if (!port || *port < 0 || *port > 65535) {
    return runtime::Fail(runtime::Format("address %s: invalid port", bind));
  }
  if (host.empty()) return runtime::Fail(runtime::Format("address %s: missing host", bind));
  if (auto ip = xnet::addr::ParseIP(host)) return TCPAddr{*ip, static_cast<int>(*port)};
  auto found = xnet::addr::GetOrResolveBindStr(bind);
  if (found.empty()) return runtime::Fail(runtime::Format("lookup %s: no such host", host));
  auto [addr, p] = xnet::addr::SplitHostAndPort(found.front());
  auto ip = xnet::addr::ParseIP(addr);
  if (!ip) return runtime::Fail(runtime::Format("lookup %s: no such host", host));
  return TCPAddr{*ip, static_cast<int>(p)};
}

// Names come back in listing order. Every device gets a debug line saying whether it is monitored,
// and an empty result is an error. %w wraps a listing failure, so the error still matches the
// original one.
runtime::Result<std::vector<std::string>> NetworkDevices() {
  nameListSource(false);
  auto list = ListCaptureDevices();
  if (!list)
    return runtime::Fail(runtime::Errorf("Cannot list network interfaces: %w", list.error()));
  std::vector<std::string> names;
  for (const auto& d : *list) {
    const bool take = IsCaptureCandidate(d, kDeviceNaming);
    log::Debugf("%s <Iface: %s> <Flags: %s> <Desc: %s> <Addrs: %v>",
                take ? "Monitoring" : "Ignoring", d.Name, FlagNames(d.Flags), d.Description,
                addressesOf(d));
    if (take) names.push_back(d.Name);
  }
  if (names.empty()) return runtime::Fail("No valid network interfaces detected");
  return names;
}

// Turns comma-separated binds into concrete addresses for one device. It picks the device's
// address list, finds which families that list has, then maps each bind onto it. Binds come back
// sorted by text. Err is set only when "any" has no addresses or the list has neither family. An
// unknown or unusable named device returns with no Err and no binds.
Netdevice DenormalizeBindings(std::string_view binds, bool ipv6, bool quiet,
                              std::string_view device) {
  const Lines out{quiet};
  Netdevice nd;
  nd.Name = std::string(device);
  out.Infof("bindingscsv %s iface %s", binds, device);

  std::vector<std::string> addrs;
  // The fixed pair does not depend on the ipv6 flag; the bind loop decides whether ::1 is used.
  if (device == kTestDevice) {
    addrs = {"127.0.0.1", "::1"};
    out.Infof("testing device addr: %v", addrs);
  } else if (device == "any") {
    auto list = ListInterfaces();
    if (list) {
      for (const auto& ifc : *list) addrs.insert(addrs.end(), ifc.Addrs.begin(), ifc.Addrs.end());
    }
    if (!list || addrs.empty()) {
      nd.Err = runtime::Errorf("iface %s error retrieving addresses: %s", device,
                               list ? std::string() : list.error().Text());
      out.Warnf("%s", nd.Err->Text());
      return nd;
    }
    out.Infof("iface %s addresses: %v", device, addrs);
  } else {
    auto found = usableAddresses(device, ipv6, out);
    nd.IsLoopback = found.loopback;
    // Returns with Err unset, so GetCaptureDevices keeps the device with empty binds.
    if (found.addrs.empty()) return nd;
    addrs = std::move(found.addrs);
  }

  std::vector<DeviceAddr> parsed;
  bool has4 = false, has6 = false;
  for (const auto& text : addrs) {
    // Text that does not parse after the prefix is cut is skipped; if nothing parses, the error
    // below follows.
    auto ip = xnet::addr::ParseIP(cutPrefixLength(text));
    if (!ip) continue;
    if (ip->Is4()) {
      has4 = true;
    } else {
      has6 = true;
      // A device listening on :: takes IPv4 connections too.
      if (IsUnspecified(*ip)) has4 = true;
    }
    parsed.push_back({text, *ip});
  }
  // Reached only when no address text parsed at all.
  if (!has4 && !has6) {
    nd.Err = runtime::Errorf("iface %s does not support IPv4 nor IPv6", device);
    out.Infof("%s", nd.Err->Text());
    return nd;
  }

  std::vector<TCPAddr> added;
  // Each bind is resolved on its own; one that fails is logged as a warning and skipped, and the
  // rest still count.
  for (std::string_view bind : runtime::Split(binds, ",")) {
    auto resolved = ResolveTCPAddr(bind);
    if (!resolved) {
      out.Warnf("Unable to resolve TCP address %s: %s", bind, resolved.error().Text());
      continue;
    }
    TCPAddr a = *resolved;
    bool bind4 = a.Addr.Is4();
    if (bind4) {
      if (!has4) {
        out.Infoln("ResolveTCPAddr", bind, "=>", a, "(IPv4) -- skipping (iface !IPv4)");
        continue;
      }
      out.Infoln("ResolveTCPAddr", bind, "=>", a, "(IPv4)");
    } else if (ipv6 && has6) {
      out.Infoln("ResolveTCPAddr", bind, "=>", a, "(IPv6)");
    } else if (!IsUnspecified(a.Addr)) {
      out.Infoln("ResolveTCPAddr", bind, "=>", a, "(IPv6) -- skipping (specific IPv6)");
      continue;
    } else {
      // Without IPv6 capture, a server on :: is watched on its IPv4 side.
      const TCPAddr v4{kIPv4Any, a.Port};
      out.Infoln("ResolveTCPAddr", bind, "=>", a, "(IPv6) =>", v4, "(IPv4)");
      a = v4;
      bind4 = true;
    }

    if (!IsUnspecified(a.Addr)) {
      if (bind4) {
        out.Debugf("ip %s (IPv4)", a.Addr);
      } else {
        out.Debugf("ip %s (IPv6)", a.Addr);
      }
      added.push_back(a);
      continue;
    }
    out.Debugln("tcpAddr IP IsUnspecified");
    for (const auto& d : parsed) {
      if (d.ip.Is4()) {
        out.Debugln("if", d.text, "ip", d.ip, "(IPv4)");
        added.push_back({d.ip, a.Port});
      } else if (bind4) {
        out.Debugln("if", d.text, "ip", d.ip, "(IPv6) -- skipping (bind is IPv4)");
      } else {
        out.Debugln("if", d.text, "ip", d.ip, "(IPv6)");
        added.push_back({d.ip, a.Port});
      }
    }
  }

  // Byte order of the texts; the first of equal texts stays.
  std::map<std::string, TCPAddr> byText;
  for (const auto& a : added) byText.emplace(a.String(), a);
  for (auto& [text, a] : byText) {
    if (a.Addr.Is4()) {
      out.Infof("Bind: %s (IPv4)", text);
    } else {
      out.Infof("Bind: %s (IPv6)", text);
    }
    nd.Binds.push_back(a);
  }
  return nd;
}

namespace {

// Once per process: what the capture library and the system list.
void reportInterfaces() {
  // The capture library's list and the OS list each get their own single line or warning, and a
  // failure of one does not stop the other.
  if (interfacesReported.exchange(true)) return;
  auto devs = ListCaptureDevices();
  if (!devs) {
    log::Warnf("IFlist/pcap: cannot list network interfaces: %v", devs.error());
  } else if (devs->empty()) {
    log::Warnf("IFlist/pcap: no network interfaces detected");
  } else {
    std::string line = "IFlist/pcap:";
    for (const auto& d : *devs) {
      runtime::AppendFormat(line, " <Iface: %s Flags: %s Addrs: %v>", d.Name, FlagNames(d.Flags),
                            addressesOf(d));
    }
    log::Printf("%s", line);
  }
  auto ifcs = ListInterfaces();
  if (!ifcs) {
    log::Warnf("IFlist/net: cannot list network interfaces: %v", ifcs.error());
  } else if (ifcs->empty()) {
    log::Warnf("IFlist/net: no network interfaces detected");
  } else {
    std::string line = "IFlist/net:";
    for (const auto& i : *ifcs) {
      runtime::AppendFormat(line, " <Iface: %s Flags: %s Addrs: %v>", i.Name, FlagNames(i.Flags),
                            i.Addrs);
    }
    log::Printf("%s", line);
  }
}

}  // namespace

// A named device skips the listing. If listing fails, there are no candidates and the result is
// empty, with NetworkDevices' error not passed on. Devices with Err are dropped, while devices
// with empty binds stay. The hook runs last, so it sees only error-free devices.
std::vector<Netdevice> GetCaptureDevices(std::string_view device, std::string_view binds, bool ipv6,
                                         bool quiet) {
  reportInterfaces();
  std::vector<std::string> candidates;
  if (!device.empty()) {
    candidates.emplace_back(device);
  } else if (auto names = NetworkDevices()) {
    candidates = std::move(*names);
  }
  std::vector<Netdevice> devices;
  for (const auto& name : candidates) {
    Netdevice nd = DenormalizeBindings(binds, ipv6, quiet, name);
    if (nd.Err) continue;
    devices.push_back(std::move(nd));
  }
  // Copied under the lock so a concurrent SetCaptureDevicesHook cannot change it mid-call, and so
  // the hook runs unlocked.
  CaptureDevicesHook hook;
  {
    std::lock_guard lock(hookMu);
    hook = hookRef();
  }
  if (hook) hook(devices);
  return devices;
}

// Returns the hook it replaces so the caller can put it back. An empty hook turns the step off,
// because GetCaptureDevices calls it only when it is set.
CaptureDevicesHook SetCaptureDevicesHook(CaptureDevicesHook hook) {
  std::lock_guard lock(hookMu);
  return std::exchange(hookRef(), std::move(hook));
}

void addAddressesToLoopbacks(std::vector<Netdevice>& devices) {
  std::vector<TCPAddr> others;
  std::set<std::string> seen;
  for (const auto& d : devices) {
    if (d.IsLoopback || d.Err) continue;
    for (const auto& b : d.Binds) {
      if (seen.insert(b.String()).second) others.push_back(b);
    }
  }
  for (auto& d : devices) {
    if (!d.IsLoopback || d.Err) continue;
    std::set<std::string> held;
    for (const auto& b : d.Binds) held.insert(b.String());
    for (const auto& b : others) {
      if (held.insert(b.String()).second) d.Binds.push_back(b);
    }
  }
}

// Interface names are matched anywhere in the name, so an empty pattern takes every interface. An
// invalid pattern or a failed listing gives an empty result. Only global unicast addresses count,
// and IPv6 ones only with ipv6. The first address seen wins, in interface then address order.
std::vector<IP> SniffableDeviceIPs(std::string_view pattern, bool ipv6) {
  std::vector<IP> out;
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) return out;
  auto list = ListInterfaces();
  if (!list) return out;
  std::set<std::string> seen;
  for (const auto& ifc : *list) {
    if (!RE2::PartialMatch(ifc.Name, re)) continue;
    for (const auto& text : ifc.Addrs) {
      auto ip = xnet::addr::ParseIP(cutPrefixLength(text));
      if (!ip || !IsGlobalUnicast(*ip)) continue;
      if (!ip->Is4() && !ipv6) continue;
      if (seen.insert(ip->String()).second) out.push_back(*ip);
    }
  }
  return out;
}

// Lets each test see the one-time source and report lines again.
void ResetOnceMarkersForTesting() {
  sourceNamed.store(false);
  interfacesReported.store(false);
}

}  // namespace qm::proto::tcp::sniffer
