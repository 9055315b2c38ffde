/*
 * Gives the device code its interface data and classifies IP addresses by their raw bytes.
 * SystemInterfaces walks the getifaddrs entries, merges them by interface name and writes each IP
 * address as "address/prefix". A process-wide DeviceSources, swapped by SetDeviceSources under a
 * mutex, decides whether the List and Find functions call a replacement or the real capture
 * library and system calls. Each of them copies the sources under the lock and then makes the call
 * outside it.
 */
#include "proto/tcp/sniffer/devices/ifaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace qm::proto::tcp::sniffer {

using xnet::addr::IP;

namespace {

// Guards `sources`. It is held only to copy or swap the sources, never while a source runs, so a
// source may itself call SetDeviceSources without deadlock.
std::mutex sourcesMu;
DeviceSources sources;

DeviceSources current() {
  std::lock_guard lock(sourcesMu);
  return sources;
}

// Keeps only the six OS flags the module names; any other IFF_ bit the system reports is dropped.
uint32_t flagsOf(unsigned int f) {
  uint32_t out = 0;
  if (f & IFF_UP) out |= kIfUp;
  if (f & IFF_BROADCAST) out |= kIfBroadcast;
  if (f & IFF_LOOPBACK) out |= kIfLoopback;
  if (f & IFF_POINTOPOINT) out |= kIfPointToPoint;
  if (f & IFF_MULTICAST) out |= kIfMulticast;
  if (f & IFF_RUNNING) out |= kIfRunning;
  return out;
}

int maskBits(const sockaddr* mask, size_t len) {
  if (mask == nullptr) return static_cast<int>(len * 8);
  auto b = pcap::SockaddrIP(mask);
  if (!b) return static_cast<int>(len * 8);
  int bits = 0;
  for (uint8_t x : *b) bits += std::popcount(x);
  return bits;
}

}  // namespace

// Names come out in table order, so the result does not depend on the numeric values of the bits.
std::string FlagNames(uint32_t flags) {
  static constexpr std::pair<uint32_t, const char*> kNames[] = {
      {kIfUp, "up"},
      {kIfBroadcast, "broadcast"},
      {kIfLoopback, "loopback"},
      {kIfPointToPoint, "pointtopoint"},
      {kIfMulticast, "multicast"},
      {kIfRunning, "running"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

runtime::Result<std::vector<OSInterface>> SystemInterfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return runtime::Fail(std::string("getifaddrs: ") + std::strerror(errno));
  }
  // Owning the list frees it on every return path below.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  std::vector<OSInterface> out;
  for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // getifaddrs gives one entry per address; gather them per interface in
    // the order the interfaces first appear.
    OSInterface* ifc = nullptr;
    // A linear search, so the cost grows with the square of the entry count. `ifc` points into
    // `out` and is used only before the next push_back could move it.
    for (auto& o : out) {
      if (o.Name == a->ifa_name) ifc = &o;
    }
    if (ifc == nullptr) {
      // The flags come from the interface's first entry only; later entries for the same name add
      // addresses but never change the flags.
      out.push_back(OSInterface{a->ifa_name, flagsOf(a->ifa_flags), {}});
      ifc = &out.back();
    }
    auto bytes = pcap::SockaddrIP(a->ifa_addr);
    // The interface is created before this check, so an interface whose entries carry no IPv4 or
    // IPv6 address still appears, with empty Addrs.
    if (!bytes) continue;
    auto ip = IPOfBytes(*bytes);
    if (!ip) continue;
    ifc->Addrs.push_back(ip->String() + "/" +
                         std::to_string(maskBits(a->ifa_netmask, bytes->size())));
  }
  return out;
}

// Handing back the old sources lets a test restore them by calling this again with the value it
// got.
DeviceSources SetDeviceSources(DeviceSources s) {
  std::lock_guard lock(sourcesMu);
  return std::exchange(sources, std::move(s));
}

runtime::Result<std::vector<pcap::Interface>> ListCaptureDevices() {
  auto s = current();
  // An empty std::function converts to false, which selects the real library call.
  return s.FindAllDevs ? s.FindAllDevs() : pcap::FindAllDevs();
}

runtime::Result<pcap::Interface> FindCaptureDevice(std::string_view name) {
  auto s = current();
  return s.FindOneDev ? s.FindOneDev(name) : pcap::FindOneDev(name);
}

runtime::Result<std::vector<OSInterface>> ListInterfaces() {
  auto s = current();
  return s.Interfaces ? s.Interfaces() : SystemInterfaces();
}

std::optional<IP> IPOfBytes(const std::vector<uint8_t>& b) {
  if (b.size() == 4) return IP::V4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), b.data(), 16);
    return IP::V6(a);
  }
  return std::nullopt;
}

bool IsUnspecified(const IP& ip) {
  // An IP of length zero is not unspecified, although it has no nonzero byte.
  if (ip.Len() == 0) return false;
  for (uint8_t x : ip.Bytes()) {
    if (x != 0) return false;
  }
  return true;
}

bool IsLoopback(const IP& ip) {
  auto b = ip.Bytes();
  if (ip.Is4()) return b[0] == 127;
  // For IPv6 only ::1 itself is loopback: fifteen zero bytes, then 1.
  if (ip.Len() != 16) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

bool IsMulticast(const IP& ip) {
  auto b = ip.Bytes();
  // A high nibble of 0xe0 covers first bytes 224 through 239.
  if (ip.Is4()) return (b[0] & 0xf0) == 0xe0;
  return ip.Len() == 16 && b[0] == 0xff;
}

bool IsLinkLocalUnicast(const IP& ip) {
  auto b = ip.Bytes();
  if (ip.Is4()) return b[0] == 169 && b[1] == 254;
  // The top two bits of the second byte complete the ten-bit fe80 prefix, e.g. fe80 through febf
  // all match.
  return ip.Len() == 16 && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool IsLinkLocalMulticast(const IP& ip) {
  auto b = ip.Bytes();
  if (ip.Is4()) return b[0] == 224 && b[1] == 0 && b[2] == 0;
  // For IPv6 the low nibble of the second byte, the multicast scope, must be 2; its high nibble is
  // not checked.
  return ip.Len() == 16 && b[0] == 0xff && (b[1] & 0x0f) == 0x02;
}

bool IsGlobalUnicast(const IP& ip) {
  if (ip.Len() == 0) return false;
  if (ip.Is4()) {
    auto b = ip.Bytes();
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  }
  // Link-local multicast needs no separate test here, because IsMulticast already excludes it.
  return !IsUnspecified(ip) && !IsLoopback(ip) && !IsMulticast(ip) && !IsLinkLocalUnicast(ip);
}

}  // namespace qm::proto::tcp::sniffer
