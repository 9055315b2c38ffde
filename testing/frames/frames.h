// Test frames and TCP conversations, and a capture-file writer.
//
// Builders make byte-exact link-layer frames (Ethernet with VLAN tags, both
// Linux cooked captures, BSD loopback) around IPv4/IPv6 + TCP. Conversation plays
// a client/server exchange with both sides' sequence numbers tracked and can
// then split, reorder, drop or repeat segments; each segment is available as
// frame bytes with a capture time, or as the decoded TcpPacket a capture
// would hand on. PcapWriter writes frames to a pcap file with explicit
// lengths and times.
//
//   frames::Conversation c({"127.0.0.1", 40000}, {"127.0.0.1", 6379});
//   c.Handshake().Request("PING\r\n").Reply("+PONG\r\n");
//   c.Repeat(3);                            // a retransmitted request
//   for (const auto& p : c.Packets()) feed(p);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/pcap/pkt/pkt.h"
#include "runtime/error.h"

namespace qm::testing::frames {

using Bytes = std::vector<uint8_t>;
using proto::pcap::pkt::PacketTime;
using proto::pcap::pkt::TcpPacket;

// An IPv4 or IPv6 address, its bytes in packet order.
struct Addr {
  bool v4 = true;
  std::array<uint8_t, 16> b{};  // first 4 bytes used for IPv4

  // Parses "127.0.0.1" or "::1"; a bad text aborts the test (it is a typo).
  static Addr Parse(std::string_view text);
};

// The IP + TCP part of one frame. Lengths and checksums are computed; the
// IP version follows the addresses (both must be of one version).
struct Tcp {
  Addr src = Addr::Parse("127.0.0.1");
  Addr dst = Addr::Parse("127.0.0.1");
  uint16_t sport = 40000;
  uint16_t dport = 6379;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint16_t flags = proto::pcap::pkt::kFlagACK;  // low 9 bits, kFlag*
  uint16_t window = 65535;
  Bytes options;    // TCP options, zero-padded to a multiple of 4
  Bytes ipOptions;  // IPv4 options, zero-padded to a multiple of 4
  std::string payload;
};

// Link framing of a frame.
struct Link {
  int32_t type = proto::pcap::pkt::kLinkEthernet;  // 0, 1, 113 or 276
  // VLAN tag types in frame order (0x8100, 0x88A8, 0x9100), each followed
  // by a tag of VLAN id `vlanId`; Ethernet and Linux cooked only.
  std::vector<uint16_t> tags;
  uint16_t vlanId = 1;
  // BSD loopback address family; 0 gives 2 for IPv4 and 30 for IPv6.
  uint32_t family = 0;
  // Pads Ethernet frames to the 60-byte minimum, as a NIC does.
  bool pad = false;
};

// Link of each type; `tags` as in Link::tags.
Link EthernetLink(std::vector<uint16_t> tags = {});
Link SllLink(std::vector<uint16_t> tags = {});
Link Sll2Link(std::vector<uint16_t> tags = {});
Link BsdLink(uint32_t family = 0);

// The IP packet (IP + TCP headers and payload) of `t`.
Bytes IpPacket(const Tcp& t);
// `ip` (an IP packet of version 4 or 6 as `v4` says) behind a link header.
Bytes Wrap(const Link& link, std::span<const uint8_t> ip, bool v4);
// The whole frame.
Bytes Frame(const Link& link, const Tcp& t);

// A pcap per-packet header: captured length `caplen`, wire length `len`.
pcap_pkthdr Header(uint32_t caplen, uint32_t len, PacketTime time = {});

// The packet decoded from `frame` (captured whole) and Clone()d, so it owns
// its payload; a frame that does not decode aborts the test.
TcpPacket Decode(std::span<const uint8_t> frame, int32_t linkType, PacketTime time = {});

enum class Side { kClient, kServer };

// One segment of a conversation.
struct Segment {
  Side from = Side::kClient;
  Tcp tcp;          // what the frame was built from
  Bytes frame;      // the whole frame
  PacketTime time;  // capture time
  int32_t linkType = proto::pcap::pkt::kLinkEthernet;

  pcap_pkthdr Header() const;  // caplen = len = frame size
  // Decoded and cloned; IsRequest is true for client segments, as the
  // sniffer sets it for traffic to the server.
  TcpPacket Packet() const;
};

struct ConversationOptions {
  Link link;
  uint32_t clientIsn = 1000;  // try 0xFFFFFFF0 for sequence wrap-around
  uint32_t serverIsn = 5000;
  PacketTime start = PacketTime(std::chrono::seconds(1700000000));
  std::chrono::nanoseconds step = std::chrono::milliseconds(1);  // between segments
};

// A TCP exchange between a client and a server. Every call appends
// segments stamped start, start + step, ...; sequence and acknowledgement
// numbers follow what each side has sent so far.
class Conversation {
 public:
  struct End {
    std::string addr;  // "127.0.0.1", "::1", ...
    uint16_t port;
  };
  Conversation(End client, End server, ConversationOptions opts = {});

  // SYN, SYN-ACK, ACK.
  Conversation& Handshake();
  // Data from one side (PSH|ACK), cut into segments of at most `mss` bytes
  // (0: one segment).
  Conversation& Send(Side from, std::string_view data, size_t mss = 0);
  Conversation& Request(std::string_view data, size_t mss = 0) {
    return Send(Side::kClient, data, mss);
  }
  Conversation& Reply(std::string_view data, size_t mss = 0) {
    return Send(Side::kServer, data, mss);
  }
  // A bare ACK from one side.
  Conversation& Ack(Side from);
  // FIN|ACK from `from`, answered by FIN|ACK and a last ACK.
  Conversation& Close(Side from = Side::kClient);
  // RST|ACK from one side.
  Conversation& Reset(Side from);
  // A segment with the given flags and payload at the side's next sequence
  // number (SYN and FIN count one).
  Conversation& Raw(Side from, uint16_t flags, std::string_view payload = {});
  // Moves the next segments' clock forward (in addition to the step).
  Conversation& Wait(std::chrono::nanoseconds d);

  // Editing the recorded segments (indices into Segments()).
  void Drop(size_t i);
  void Repeat(size_t i);              // a copy right after i, same time
  void Move(size_t from, size_t to);  // reorder; times travel along
  void Split(size_t i, size_t at);    // payload bytes [0,at) and [at,end)
  void Restamp();                     // times start, start+step... in list order

  const std::vector<Segment>& Segments() const { return segs_; }
  std::vector<TcpPacket> Packets() const;  // Segment::Packet of each, in order
  // The next sequence number of a side.
  uint32_t NextSeq(Side s) const { return s == Side::kClient ? cnext_ : snext_; }

 private:
  Segment Make(Side from, uint32_t seq, uint32_t ack, uint16_t flags, std::string_view payload);
  void Rebuild(Segment& s) const;

  End client_, server_;
  ConversationOptions opts_;
  std::vector<Segment> segs_;
  uint32_t cnext_, snext_;
  PacketTime now_;
};

// Writes a pcap capture file through libpcap (pcap_open_dead + pcap_dump),
// microsecond time stamps.
class PcapWriter {
 public:
  static runtime::Result<std::unique_ptr<PcapWriter>> Open(const std::string& path,
                                                           int32_t linkType,
                                                           int32_t snaplen = 262144);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // One record holding the first `caplen` bytes of `data` (caplen may
  // exceed data.size() only up to what `data` holds: it is clamped) and
  // telling wire length `len`.
  void Write(std::span<const uint8_t> data, uint32_t caplen, uint32_t len, PacketTime time);
  void Write(std::span<const uint8_t> data, PacketTime time) {
    Write(data, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()), time);
  }
  void Write(const Segment& s) { Write(s.frame, s.time); }
  // Flushes and closes; later writes are ignored.
  void Close();

 private:
  PcapWriter() = default;
  pcap_t* dead_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
};

// Writes every segment of `c` to a new file at `path`.
runtime::Status WritePcap(const std::string& path, const Conversation& c);

}  // namespace qm::testing::frames
