/*
 * Decodes one captured frame into a TcpPacket. The link header (Ethernet with stacked tags, the
 * two Linux cooked forms, or BSD loopback) locates the IP header, and then the IPv4 or IPv6 header
 * and the TCP header are checked and read. A failed check returns a status naming the layer, and
 * the packet may already hold some new fields by then. NewPacketAllocless fills a reused packet
 * whose Payload views the caller's buffer, while Clone makes a copy that owns its payload through
 * shared storage. Addresses are kept as words read little-endian from the wire bytes, and
 * AddressBytes and FormatEndpoint turn them back into wire order for GetSrc and GetDst.
 */
#include "proto/pcap/pkt/pkt.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "xnet/addr/ip.h"

namespace qm::proto::pcap::pkt {

namespace {

constexpr uint16_t kTypeIPv4 = 0x0800;
constexpr uint16_t kTypeIPv6 = 0x86DD;
constexpr uint16_t kTypeNull = 0x0000;

// Big-endian readers for header fields; Le32 is used for addresses, so a word's low byte is the
// first wire byte.
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// A tag type means four more bytes come before the next type field.
inline bool IsVlanTag(uint16_t type) { return type == 0x8100 || type == 0x9100 || type == 0x88A8; }

// The two cooked headers: their length and where the protocol type stands.
constexpr size_t kSllHeader = 16;
constexpr size_t kSllType = 14;
constexpr size_t kSll2Header = 20;
constexpr size_t kSll2Type = 0;

// Lengths rule: a cooked capture may report its header's bytes as captured
// beyond the wire length, and BSD loopback reports a doubled wire length;
// both are genuine and accepted.
inline PktDecodeStatus CheckLengths(uint32_t n, uint32_t l, int32_t linkType) {
  // n is the captured length and l the wire length; any mismatch not accepted below fails, so a
  // frame cut by the snapshot length gives kShort.
  if (n == l) return PktDecodeStatus::kOk;
  // Example: a 44-byte loopback frame reported with wire length 84 = 2*44-4.
  if (linkType == kLinkBsdLoopback && l == 2 * n - 4) return PktDecodeStatus::kOk;
  // Example: a 60-byte wire frame captured as 76 = 60+16 bytes.
  if (linkType == kLinkLinuxSll && n == l + kSllHeader) return PktDecodeStatus::kOk;
  if (linkType == kLinkLinuxSll2 && n == l + kSll2Header) return PktDecodeStatus::kOk;
  return n < l ? PktDecodeStatus::kShort : PktDecodeStatus::kLong;
}

// Seconds plus microseconds, the microseconds carried so that the
// nanoseconds stay in [0, 1e9); saturates instead of overflowing.
inline PacketTime CaptureTime(const timeval& ts) {
  int64_t usec = ts.tv_usec;
  // A capture's own stamps: microseconds in range and a second that cannot
  // overflow in nanoseconds.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // kMaxSec keeps seconds times 1e9, plus under 1e9 ns, below int64's maximum.
  if (usec >= 0 && usec < 1000000 && ts.tv_sec >= 0 && ts.tv_sec <= kMaxSec) {
    return PacketTime(std::chrono::duration_cast<PacketTime::duration>(
        std::chrono::nanoseconds(static_cast<int64_t>(ts.tv_sec) * 1000000000 + usec * 1000)));
  }
  // Example: tv_sec 10 with tv_usec 1500000 gives carry 1 and 11.5 s; tv_usec -1 leaves remainder
  // -1, which becomes 999999 with carry -1, giving 9.999999 s.
  int64_t carry = usec / 1000000;
  usec %= 1000000;
  if (usec < 0) {
    usec += 1000000;
    carry -= 1;
  }
  int64_t sec;
  int64_t ns;
  // Overflow saturates toward the sign of the value that overflowed.
  if (__builtin_add_overflow(static_cast<int64_t>(ts.tv_sec), carry, &sec)) {
    return carry < 0 ? PacketTime::min() : PacketTime::max();
  }
  if (__builtin_mul_overflow(sec, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, usec * 1000, &ns)) {
    return sec < 0 ? PacketTime::min() : PacketTime::max();
  }
  return PacketTime(std::chrono::duration_cast<PacketTime::duration>(std::chrono::nanoseconds(ns)));
}

// A cooked header of `header` bytes with the protocol type at `typeAt`. A
// VLAN tag (or an unknown 4-byte tag in front of IP) follows the header and
// ends with the next protocol type, so after p tag bytes the type stands in
// the last two bytes before the IP header's place.
inline PktDecodeStatus Cooked(const uint8_t* d, size_t n, size_t header, size_t typeAt, size_t& ip,
                              bool& v4) {
  // p counts the tag bytes already passed after the header.
  size_t p = 0;
  for (;;) {
    if (n < p + header) return PktDecodeStatus::kSll;
    // Example for the first cooked form: the first type is at 14; after one tag (p=4) the next
    // type is at 18, the tag's last two bytes.
    const uint16_t type = Be16(d + (p == 0 ? typeAt : p + header - 2));
    if (type == kTypeIPv4 || type == kTypeIPv6) {
      v4 = type == kTypeIPv4;
      ip = p + header;
      return PktDecodeStatus::kOk;
    }
    if (!IsVlanTag(type)) {
      // An unknown 4-byte tag in front of IP.
      if (n < p + header + 4) return PktDecodeStatus::kSll;
      const uint16_t next = Be16(d + p + header + 2);
      if (next != kTypeIPv4 && next != kTypeIPv6) return PktDecodeStatus::kSll;
    }
    p += 4;
  }
}

// Finds the IP header: sets `ip` (offset) and packet.IsIPv4, or gives the
// link type's status.
inline PktDecodeStatus LinkLayer(const uint8_t* d, size_t n, int32_t linkType, size_t& ip,
                                 bool& v4) {
  switch (linkType) {
    case kLinkLinuxSll:
      return Cooked(d, n, kSllHeader, kSllType, ip, v4);
    case kLinkLinuxSll2:
      return Cooked(d, n, kSll2Header, kSll2Type, ip, v4);
    case kLinkEthernet:
      for (size_t p = 0;;) {
        // The Ethernet header is 14 bytes with its type at 12; each tag shifts both by 4.
        if (n < p + 14) return PktDecodeStatus::kEth;
        uint16_t type = Be16(d + p + 12);
        if (type == kTypeIPv4 || type == kTypeIPv6) {
          v4 = type == kTypeIPv4;
          ip = p + 14;
          return PktDecodeStatus::kOk;
        }
        // With a zero type, IP is taken to start two bytes after the header and is read as IPv4,
        // because v4 is left as the caller preset it.
        if (type == kTypeNull) {
          if (n < p + 16) return PktDecodeStatus::kEth;
          ip = p + 16;
          return PktDecodeStatus::kOk;
        }
        if (!IsVlanTag(type)) return PktDecodeStatus::kEth;
        p += 4;
      }
    case kLinkBsdLoopback: {
      if (n < 4) return PktDecodeStatus::kBsd;
      // The family word is little-endian; family 2 decodes as IPv4 and the three values below as
      // IPv6, with IP after the 4-byte word.
      uint32_t family = Le32(d);
      if (family == 2) {
        ip = 4;
        return PktDecodeStatus::kOk;
      }
      if (family == 24 || family == 28 || family == 30) {
        v4 = false;
        ip = 4;
        return PktDecodeStatus::kOk;
      }
      return PktDecodeStatus::kBsd;
    }
    default:
      return PktDecodeStatus::kUnkDlt;
  }
}

// Ports, sequence numbers and the data offset of a TCP header of which at
// least 20 bytes are present. Gives T (data offset in bytes).
inline size_t TcpFields(const uint8_t* tcp, TcpPacket& packet) {
  packet.Source = Be16(tcp);
  packet.Dest = Be16(tcp + 2);
  packet.Seq = Be32(tcp + 4);
  packet.AckSeq = Be32(tcp + 8);
  // The low nine bits of the word at 12 are the flags.
  packet.Flags = Be16(tcp + 12) & 0x1ff;
  // The data offset is the top nibble in 4-byte units: 0x50 gives 20, 0x80 gives 32.
  return static_cast<size_t>(tcp[12] >> 4) * 4;
}

}  // namespace

// The same four link types that LinkLayer handles; any other type gives kUnkDlt.
bool DecodesLinkType(int32_t linkType) {
  return linkType == kLinkBsdLoopback || linkType == kLinkEthernet || linkType == kLinkLinuxSll ||
         linkType == kLinkLinuxSll2;
}

std::string_view String(PktDecodeStatus s) {
  auto i = static_cast<size_t>(s);
  // An out-of-range status maps to the last name.
  return i < kPktDecodeStatusCount ? pktDecodeStatusNames[i] : pktDecodeStatusNames.back();
}

PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& header, const uint8_t* data, int32_t linkType,
                                   TcpPacket& packet) {
  const size_t n = header.caplen;
  if (auto st = CheckLengths(header.caplen, header.len, linkType); st != PktDecodeStatus::kOk) {
    return st;
  }
  packet.Timestamp = CaptureTime(header.ts);
  // Preset to true for the Ethernet zero-type path, which does not set it; every other successful
  // path does.
  packet.IsIPv4 = true;

  size_t ip = 0;
  if (auto st = LinkLayer(data, n, linkType, ip, packet.IsIPv4); st != PktDecodeStatus::kOk) {
    return st;
  }
  const uint8_t* d = data + ip;
  const size_t avail = n - ip;
  size_t payloadLen = 0;

  if (packet.IsIPv4) {
    // Requires version 4 and protocol 6 (TCP).
    if (avail < 20 || (d[0] >> 4) != 4 || d[9] != 6) return PktDecodeStatus::kInvIp4;
    packet.DstAddr0 = Le32(d + 16);
    packet.SrcAddr0 = Le32(d + 12);
    packet.DstAddr1 = packet.DstAddr2 = packet.DstAddr3 = 0;
    packet.SrcAddr1 = packet.SrcAddr2 = packet.SrcAddr3 = 0;
    // From the header-length nibble: 0x45 gives 20.
    const size_t h = static_cast<size_t>(d[0] & 0x0f) * 4;
    if (h < 20 || avail < h) return PktDecodeStatus::kInvIp4;
    if (avail - h < 20) return PktDecodeStatus::kInvTcp4;
    const size_t t = TcpFields(d + h, packet);
    if (t < 20 || avail - h < t) return PktDecodeStatus::kInvTcp4;
    const size_t total = Be16(d + 2);
    // The total length bounds the payload, so trailing Ethernet padding is excluded: a 60-byte
    // frame carrying total 40 with h = t = 20 has payload 0.
    if (total < h + t || total > avail) return PktDecodeStatus::kInv4;
    payloadLen = total - h - t;
    packet.HeaderLen = static_cast<uint16_t>(h + t);
  } else {
    // The next-header byte must be TCP; extension headers are not followed, so such frames fail
    // here.
    if (avail < 40 || (d[0] >> 4) != 6 || d[6] != 6) return PktDecodeStatus::kInvIp6;
    packet.SrcAddr0 = Le32(d + 8);
    packet.SrcAddr1 = Le32(d + 12);
    packet.SrcAddr2 = Le32(d + 16);
    packet.SrcAddr3 = Le32(d + 20);
    packet.DstAddr0 = Le32(d + 24);
    packet.DstAddr1 = Le32(d + 28);
    packet.DstAddr2 = Le32(d + 32);
    packet.DstAddr3 = Le32(d + 36);
    if (avail - 40 < 20) return PktDecodeStatus::kInvTcp6;
    const size_t t = TcpFields(d + 40, packet);
    if (t < 20 || avail - 40 < t) return PktDecodeStatus::kInvTcp6;
    const size_t plen = Be16(d + 4);
    // The IPv6 payload length excludes the 40-byte fixed header.
    if (plen < t || plen > avail - 40) return PktDecodeStatus::kInv6;
    payloadLen = plen - t;
    packet.HeaderLen = static_cast<uint16_t>(40 + t);
  }

  // Payload views `data` and is valid only as long as the caller's buffer is.
  packet.Payload =
      std::string_view(reinterpret_cast<const char*>(d + packet.HeaderLen), payloadLen);
  // A packet that owned storage from Clone now views the new frame, so the storage is released.
  if (packet.Saved) {
    packet.Saved = false;
    packet.storage.reset();
  }
  return PktDecodeStatus::kOk;
}

std::optional<TcpPacket> NewPacket2(const pcap_pkthdr& header, const uint8_t* data,
                                    int32_t linkType) {
  TcpPacket p;
  // The returned packet's Payload still points into `data`; nothing here copies it.
  if (NewPacketAllocless(header, data, linkType, p) != PktDecodeStatus::kOk) return std::nullopt;
  return p;
}

TcpPacket TcpPacket::Clone() const {
  TcpPacket c = *this;
  // An already owning packet is copied as is, and the copy shares its storage.
  if (Saved) return c;
  c.Saved = true;
  c.storage.reset();
  // An empty payload needs no buffer; the copy is still marked Saved.
  if (Payload.empty()) {
    c.Payload = {};
    return c;
  }
  std::shared_ptr<char[]> buf = std::make_shared_for_overwrite<char[]>(Payload.size());
  std::memcpy(buf.get(), Payload.data(), Payload.size());
  c.Payload = std::string_view(buf.get(), Payload.size());
  c.storage = std::move(buf);
  return c;
}

namespace {

// Any unsigned value fits in the 10 characters allowed.
char* PutDec(char* out, unsigned v) { return std::to_chars(out, out + 10, v).ptr; }

}  // namespace

std::array<uint8_t, 16> AddressBytes(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  std::array<uint8_t, 16> b{};
  const uint32_t w[4] = {w0, w1, w2, w3};
  // Byte i is byte i%4, counted from the low end, of word i/4, which undoes Le32 and restores wire
  // order.
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(w[i / 4] >> (8 * (i % 4)));
  return b;
}

std::string FormatEndpoint(bool isIPv4, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                           uint16_t port) {
  // 64 bytes hold the longest bracketed IPv6 text, a colon and a five-digit port.
  char buf[64];
  char* o = buf;
  if (isIPv4) {
    const std::array<uint8_t, 4> b = {static_cast<uint8_t>(w0), static_cast<uint8_t>(w0 >> 8),
                                      static_cast<uint8_t>(w0 >> 16),
                                      static_cast<uint8_t>(w0 >> 24)};
    o = xnet::addr::PutIPv4(o, b);
  } else {
    *o++ = '[';
    // The brackets keep the port's colon apart from the colons of the IPv6 text.
    o = xnet::addr::PutIPv6(o, AddressBytes(w0, w1, w2, w3), xnet::addr::MappedText::kDotted);
    *o++ = ']';
  }
  *o++ = ':';
  o = PutDec(o, port);
  return std::string(buf, o);
}

std::string TcpPacket::GetSrc() const {
  return FormatEndpoint(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, Source);
}

std::string TcpPacket::GetDst() const {
  return FormatEndpoint(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3, Dest);
}

}  // namespace qm::proto::pcap::pkt
