/*
 * Turns libpcap's linked device list into Interface records. SockaddrIP copies the raw address
 * bytes, InterfaceFlags and HardwareAddr fill in the flags and a fixed hardware address, and
 * InterfacesOf walks the list with them. FindAllDevs calls pcap_findalldevs under a process-wide
 * mutex, converts the list and frees it on return. FindOneDev searches that result for an exact
 * name.
 */
#include "proto/pcap/devs.h"

#include <netinet/in.h>

#include <memory>
#include <mutex>

namespace qm::proto::pcap {

std::optional<std::vector<uint8_t>> SockaddrIP(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    // The bytes are copied as stored in the socket address, in network order.
    return std::vector<uint8_t>(b, b + 4);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return std::vector<uint8_t>(b, b + 16);
  }
  return std::nullopt;
}

uint32_t InterfaceFlags(bpf_u_int32 pcapFlags) {
  uint32_t f = 0;
  if (pcapFlags & PCAP_IF_UP) f |= kIfUp;
  if (pcapFlags & PCAP_IF_LOOPBACK) f |= kIfLoopback;
  return f;
}

std::array<uint8_t, 6> HardwareAddr(bool loopback) {
  // Fixed values chosen only by the loopback flag, never read from the device.
  if (loopback) return {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50};
  return {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
}

std::vector<Interface> InterfacesOf(const pcap_if_t* list) {
  std::vector<Interface> out;
  for (const pcap_if_t* d = list; d != nullptr; d = d->next) {
    // This is a break, not a skip: an unnamed device ends the walk, and any devices after it are
    // not listed.
    if (d->name == nullptr || d->name[0] == '\0') break;
    Interface ifc;
    ifc.Name = d->name;
    if (d->description != nullptr) ifc.Description = d->description;
    ifc.Flags = InterfaceFlags(d->flags);
    ifc.HardwareAddr = HardwareAddr((ifc.Flags & kIfLoopback) != 0);
    for (const pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      // Null addresses and other families give no bytes and are passed over.
      if (auto ip = SockaddrIP(a->addr)) ifc.Addresses.push_back(std::move(*ip));
    }
    if (ifc.Addresses.empty()) continue;
    out.push_back(std::move(ifc));
  }
  return out;
}

runtime::Result<std::vector<Interface>> FindAllDevs() {
  // The static mutex makes calls from all threads take turns at pcap_findalldevs.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* raw = nullptr;
  const int rc = pcap_findalldevs(&raw, errbuf);
  // The list is freed on every return, the failing one included.
  std::unique_ptr<pcap_if_t, decltype(&pcap_freealldevs)> list(raw, &pcap_freealldevs);
  // A failing call, or one that finds no device, fails with the text libpcap wrote into errbuf.
  if (rc != 0 || list == nullptr) return runtime::Fail(std::string(errbuf));
  return InterfacesOf(list.get());
}

runtime::Result<Interface> FindOneDev(std::string_view name) {
  auto all = FindAllDevs();
  if (all) {
    for (Interface& i : *all) {
      if (i.Name == name) return std::move(i);
    }
  }
  // A failure of FindAllDevs is reported as end-of-data too, and its own error is dropped.
  return runtime::Fail(runtime::ErrEOF());
}

}  // namespace qm::proto::pcap
