// Capture devices and the server binds each of them must capture.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/pcap/devs.h"
#include "runtime/error.h"
#include "xnet/addr/ip.h"

namespace qm::proto::tcp::sniffer {

using xnet::addr::IP;

// A TCP endpoint: an address and a port.
struct TCPAddr {
  IP Addr;
  int Port = 0;
  // "a.b.c.d:port", or "[v6]:port".
  std::string String() const;
  friend bool operator==(const TCPAddr&, const TCPAddr&) = default;
};

// One capture device with the server binds it must capture.
struct Netdevice {
  std::string Name;
  std::vector<TCPAddr> Binds;
  bool IsLoopback = false;
  std::optional<runtime::Error> Err;  // a device with an error is not used

  // The port every bind shares, or -1 when they differ or there is none.
  int Port() const;
  // "name(" + "Error " + "IsLoopback " + binds joined by " | " + ")".
  std::string String() const;
};

// The device that stands for 127.0.0.1 and ::1; capture files are read as it.
inline constexpr std::string_view kTestDevice = "QMtestDEV";

// The devices to capture on with their binds. `device` empty means every
// device; `binds` is the normalised binds joined by ",".
std::vector<Netdevice> GetCaptureDevices(std::string_view device, std::string_view binds, bool ipv6,
                                         bool quiet);

// Names of the devices to capture on.
runtime::Result<std::vector<std::string>> NetworkDevices();

// The binds of one device.
Netdevice DenormalizeBindings(std::string_view binds, bool ipv6, bool quiet,
                              std::string_view device);

// Global unicast addresses of the host's interfaces whose name matches the
// regular expression `pattern` ("binding-add-interfaces").
std::vector<IP> SniffableDeviceIPs(std::string_view pattern, bool ipv6);

// Run by GetCaptureDevices over the final list; addAddressesToLoopbacks here.
using CaptureDevicesHook = std::function<void(std::vector<Netdevice>&)>;
CaptureDevicesHook SetCaptureDevicesHook(CaptureDevicesHook hook);

// Gives each loopback device the binds of the other devices. Binds are
// appended in the order of the devices and of each device's binds.
void addAddressesToLoopbacks(std::vector<Netdevice>& devices);

// How capture devices are told apart from the rest: on Linux every device
// that is up but "any"; on Windows an up device whose name holds "{".
enum class DeviceNaming { kLinux, kWindows };
inline constexpr DeviceNaming kDeviceNaming = DeviceNaming::kLinux;
bool IsCaptureCandidate(const pcap::Interface& dev, DeviceNaming naming);

// The TCP address of a bind text ("a.b.c.d:port", "[v6]:port", or a host
// name with a port, looked up through xnet's resolver).
runtime::Result<TCPAddr> ResolveTCPAddr(std::string_view bind);

// Lets the once-per-process lines (the list source, the interface report)
// be written again. For tests only.
void ResetOnceMarkersForTesting();

}  // namespace qm::proto::tcp::sniffer
