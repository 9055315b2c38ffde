// Capture devices as libpcap lists them.
#pragma once

#include <pcap/pcap.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace qm::proto::pcap {

inline constexpr uint32_t kIfUp = 0x1;
inline constexpr uint32_t kIfLoopback = 0x4;

// One capture device.
struct Interface {
  std::string Name;
  std::string Description;  // empty when the library has none
  std::array<uint8_t, 6> HardwareAddr{};
  std::vector<std::vector<uint8_t>> Addresses;  // 4 or 16 bytes each
  uint32_t Flags = 0;                           // kIfUp, kIfLoopback
};

// The address bytes of an AF_INET (4) or AF_INET6 (16) socket address;
// none for a missing address or another family.
std::optional<std::vector<uint8_t>> SockaddrIP(const sockaddr* sa);
// Our flags from libpcap's device flags (PCAP_IF_UP, PCAP_IF_LOOPBACK).
uint32_t InterfaceFlags(bpf_u_int32 pcapFlags);
// The hardware address we report: 02:00:4c:4f:4f:50 for loopback devices,
// ff:ff:ff:ff:ff:ff for the rest.
std::array<uint8_t, 6> HardwareAddr(bool loopback);
// The Interface records of a libpcap device list, in its order: the walk
// stops at the first device without a name; devices left without an
// address are not listed.
std::vector<Interface> InterfacesOf(const pcap_if_t* list);

// Every capture device with an IPv4 or IPv6 address. Listings never overlap.
runtime::Result<std::vector<Interface>> FindAllDevs();
// The device named exactly `name`; the end-of-data error when none is
// listed or the listing failed.
runtime::Result<Interface> FindOneDev(std::string_view name);

}  // namespace qm::proto::pcap
