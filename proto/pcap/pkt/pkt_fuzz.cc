// Any bytes as a frame of each link type with several length relations: the
// decoder must never read past the captured bytes (the copy is exactly sized,
// so ASan sees any overread) and an "ok" packet must lie inside them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "proto/pcap/pkt/pkt.h"

namespace pk = qm::proto::pcap::pkt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int32_t kLinks[] = {pk::kLinkBsdLoopback, pk::kLinkEthernet, pk::kLinkLinuxSll,
                                   pk::kLinkLinuxSll2};
  const int32_t link = data[0] < 240 ? kLinks[data[0] % 4] : static_cast<int32_t>(data[0]);
  const uint8_t mode = data[1];
  data += 2;
  size -= 2;

  const auto n = static_cast<uint32_t>(size);
  uint32_t len = n;
  switch (mode % 4) {
    case 1:
      len = 2 * n - 4;
      break;
    case 2:
      len = n - (link == pk::kLinkLinuxSll2 ? 20 : 16);
      break;
    case 3:
      len = n + mode;
      break;
  }
  auto buf = std::make_unique<uint8_t[]>(size);
  if (size != 0) std::memcpy(buf.get(), data, size);

  pcap_pkthdr h{};
  h.caplen = n;
  h.len = len;
  h.ts.tv_sec = static_cast<time_t>(mode) << 40;
  h.ts.tv_usec = -static_cast<suseconds_t>(mode) * 123457;
  pk::TcpPacket p;
  const pk::PktDecodeStatus st = pk::NewPacketAllocless(h, buf.get(), link, p);
  if (st == pk::PktDecodeStatus::kOk) {
    const auto* begin = reinterpret_cast<const char*>(buf.get());
    const char* end = begin + size;
    if (p.HeaderLen < 40 || p.HeaderLen > 120) __builtin_trap();
    if (p.Payload.data() < begin + p.HeaderLen || p.Payload.data() > end) __builtin_trap();
    if (p.Payload.size() > static_cast<size_t>(end - p.Payload.data())) __builtin_trap();
    if (p.IsIPv4 && (p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3))
      __builtin_trap();
    if (p.Flags > 0x1ff || p.Saved) __builtin_trap();
  } else if (pk::String(st) == "ok") {
    __builtin_trap();
  }
  return 0;
}
