// Where the device code gets its interface data: the capture library's
// device list and the operating system's interface list. Both sources can
// be replaced, so tests never depend on this machine's addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/pcap/devs.h"
#include "runtime/error.h"
#include "xnet/addr/ip.h"

namespace qm::proto::tcp::sniffer {

// Interface flag bits. Up and loopback share the capture library's values
// (pcap::kIfUp, pcap::kIfLoopback), so one namer serves both lists.
inline constexpr uint32_t kIfUp = pcap::kIfUp;
inline constexpr uint32_t kIfBroadcast = 0x2;
inline constexpr uint32_t kIfLoopback = pcap::kIfLoopback;
inline constexpr uint32_t kIfPointToPoint = 0x8;
inline constexpr uint32_t kIfMulticast = 0x10;
inline constexpr uint32_t kIfRunning = 0x20;

// "up|loopback": the names of the set bits, in bit order; "" for none.
std::string FlagNames(uint32_t flags);

// One interface of the operating system's list.
struct OSInterface {
  std::string Name;
  uint32_t Flags = 0;
  std::vector<std::string> Addrs;  // "10.0.0.5/24", "fe80::1/64"
};

// The operating system's interfaces (getifaddrs), in the order it lists
// them; an interface without an IP address is listed with no Addrs.
runtime::Result<std::vector<OSInterface>> SystemInterfaces();

// The three sources. An empty member stands for the real one.
struct DeviceSources {
  std::function<runtime::Result<std::vector<pcap::Interface>>()> FindAllDevs;
  std::function<runtime::Result<pcap::Interface>(std::string_view name)> FindOneDev;
  std::function<runtime::Result<std::vector<OSInterface>>()> Interfaces;
};
// Replaces the sources and gives the previous ones. For tests.
DeviceSources SetDeviceSources(DeviceSources s);

// Reads through the current sources.
runtime::Result<std::vector<pcap::Interface>> ListCaptureDevices();
runtime::Result<pcap::Interface> FindCaptureDevice(std::string_view name);
runtime::Result<std::vector<OSInterface>> ListInterfaces();

// The address of a capture-library address entry (4 or 16 bytes); none for
// any other length.
std::optional<xnet::addr::IP> IPOfBytes(const std::vector<uint8_t>& b);

// Address classes.
bool IsUnspecified(const xnet::addr::IP& ip);         // 0.0.0.0, ::
bool IsLoopback(const xnet::addr::IP& ip);            // 127/8, ::1
bool IsMulticast(const xnet::addr::IP& ip);           // 224/4, ff00::/8
bool IsLinkLocalUnicast(const xnet::addr::IP& ip);    // 169.254/16, fe80::/10
bool IsLinkLocalMulticast(const xnet::addr::IP& ip);  // 224.0.0/24, ff02::/16
// None of the above, nor 255.255.255.255.
bool IsGlobalUnicast(const xnet::addr::IP& ip);

}  // namespace qm::proto::tcp::sniffer
