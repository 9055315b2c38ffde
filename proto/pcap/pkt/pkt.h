// Decoding of one captured link-layer frame into a TCP segment.
//
// The capture loop decodes every frame into one reused TcpPacket whose
// Payload is a view into the capture library's buffer, so decoding allocates
// nothing. Whatever must outlive the capture callback keeps a Clone().
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/duration.h"

namespace qm::proto::pcap::pkt {

// Outcome of decoding one frame; the names below also name the capture
// statistics counters.
enum class PktDecodeStatus : uint8_t {
  kOk = 0,
  kLong = 1,      // captured length greater than the wire length
  kShort = 2,     // captured length less than the wire length (snapshot cut)
  kSll = 3,       // Linux cooked header unknown or cut
  kEth = 4,       // Ethernet header or VLAN tag unknown or cut
  kBsd = 5,       // BSD loopback family unknown or header cut
  kUnkDlt = 6,    // link type not handled
  kInvIp4 = 7,    // IPv4 header invalid or cut
  kInvTcp4 = 8,   // TCP header after IPv4 invalid or cut
  kInv4 = 9,      // IPv4 total length inconsistent with headers or capture
  kInvIp6 = 10,   // IPv6 header invalid or cut
  kInvTcp6 = 11,  // TCP header after IPv6 invalid or cut
  kInv6 = 12,     // IPv6 payload length inconsistent with header or capture
  kUnknown = 13,  // also the name of every larger value
};

inline constexpr size_t kPktDecodeStatusCount = 14;

inline constexpr std::array<std::string_view, kPktDecodeStatusCount> pktDecodeStatusNames = {
    "ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
    "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown",
};

// The status's name; every value above 13 is "unknown".
std::string_view String(PktDecodeStatus s);

// Link types the decoder knows (the capture library's DLT numbers).
inline constexpr int32_t kLinkBsdLoopback = 0;
inline constexpr int32_t kLinkEthernet = 1;
inline constexpr int32_t kLinkLinuxSll = 113;
// The second cooked form, which Linux's own capture tool writes for "any".
inline constexpr int32_t kLinkLinuxSll2 = 276;

// Whether frames of `linkType` can decode at all; a capture of another link
// type would count every frame as "unkdlt".
bool DecodesLinkType(int32_t linkType);

// TCP flag bits as they stand in Flags.
inline constexpr uint16_t kFlagFIN = 0x001;
inline constexpr uint16_t kFlagSYN = 0x002;
inline constexpr uint16_t kFlagRST = 0x004;
inline constexpr uint16_t kFlagPSH = 0x008;
inline constexpr uint16_t kFlagACK = 0x010;
inline constexpr uint16_t kFlagURG = 0x020;
inline constexpr uint16_t kFlagECE = 0x040;
inline constexpr uint16_t kFlagCWR = 0x080;
inline constexpr uint16_t kFlagNS = 0x100;

// Capture time: wall clock with nanoseconds; shown in the host's local zone
// where printed.
using PacketTime = runtime::WallTime;

// One decoded TCP segment.
//
// Address words hold four consecutive address bytes in packet order, the
// first in the least significant byte (a little-endian read). IPv4 uses
// word 0 only; the other three are 0.
struct TcpPacket {
  uint32_t DstAddr0 = 0;
  uint32_t DstAddr1 = 0;
  uint32_t DstAddr2 = 0;
  uint32_t DstAddr3 = 0;
  uint32_t SrcAddr0 = 0;
  uint32_t SrcAddr1 = 0;
  uint32_t SrcAddr2 = 0;
  uint32_t SrcAddr3 = 0;
  uint32_t AckSeq = 0;     // host order
  uint32_t Seq = 0;        // host order
  uint16_t Source = 0;     // source port, host order
  uint16_t Dest = 0;       // destination port, host order
  uint16_t Flags = 0;      // low 9 bits of TCP word 12 (kFlag*)
  uint16_t HeaderLen = 0;  // IP header + TCP header bytes
  bool IsRequest = false;  // set by the sniffer, never by the decoder
  bool Saved = false;      // Payload points into `storage` (set by Clone)
  bool IsIPv4 = false;
  PacketTime Timestamp{};
  // The TCP payload: a view into the captured frame, or into `storage`
  // when Saved.
  std::string_view Payload;
  // Owner of the payload bytes of a clone; shared between clones of a clone.
  std::shared_ptr<const char[]> storage;

  // A copy of every field. An unsaved payload is copied into storage of the
  // copy's own (one allocation, none for an empty payload) and the copy is
  // Saved; a saved payload is shared.
  TcpPacket Clone() const;

  // "a.b.c.d:port" for IPv4, "[ipv6-text]:port" for IPv6.
  std::string GetSrc() const;
  std::string GetDst() const;
};

// Decodes one frame into `packet`. On kOk every field but IsRequest is set;
// Payload views `data`, so a record that held a clone's bytes drops them and
// is no longer Saved. On any other status
// the record is partly overwritten and must not be used. `data` holds
// header.caplen bytes; nothing at or past them is read. Allocates nothing.
PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& header, const uint8_t* data, int32_t linkType,
                                   TcpPacket& packet);

// A new packet decoded by NewPacketAllocless, or none when the status is not
// kOk. Its Payload views `data`: Clone() it to keep it past `data`'s life.
std::optional<TcpPacket> NewPacket2(const pcap_pkthdr& header, const uint8_t* data,
                                    int32_t linkType);

// The 16 address bytes, in packet order, of four address words as TcpPacket
// holds them (each word's first byte in its least significant byte).
std::array<uint8_t, 16> AddressBytes(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);

// Address text, exposed for tests of the address forms: IPv4 from word 0,
// IPv6 from four words (RFC 5952 form, IPv4-mapped in dotted decimal).
std::string FormatEndpoint(bool isIPv4, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                           uint16_t port);

}  // namespace qm::proto::pcap::pkt
