/*
 * Builds test traffic byte by byte. IpPacket writes the TCP header and payload, patches its
 * checksum, then prepends an IPv4 or IPv6 header. Wrap puts a link header in front, and Frame
 * chains the two. Conversation keeps each side's next sequence number and appends segments through
 * Raw, Make and Rebuild; its editing methods rework the recorded list, and Packets decodes each
 * frame with the pkt decoder. PcapWriter and WritePcap write frames to a capture file through
 * libpcap, and any invalid input aborts through Die instead of returning an error.
 */
#include "testing/frames/frames.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qm::testing::frames {

namespace pk = proto::pcap::pkt;

namespace {

// Network byte order: high byte first, so 0x1234 becomes 0x12, 0x34.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}

// Overwrites two bytes in place, so a checksum can be patched in after the bytes it covers exist;
// `at + 1` must already be inside `b`.
void Set16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Zero-padding is needed because the TCP data offset and the IPv4 IHL count 32-bit words.
void PadTo4(Bytes& b) {
  while (b.size() % 4 != 0) b.push_back(0);
}

// One's-complement sum of 16-bit words, folded.
uint32_t Sum16(std::span<const uint8_t> d, uint32_t sum = 0) {
  // An odd trailing byte counts as the high half of a word, as if padded with zero:
  // {0x12,0x34,0x56} sums to 0x1234 + 0x5600 = 0x6834. Carries pile up above bit 16 until Fold.
  for (size_t i = 0; i + 1 < d.size(); i += 2) sum += (uint32_t{d[i]} << 8) | d[i + 1];
  if (d.size() % 2 != 0) sum += uint32_t{d.back()} << 8;
  return sum;
}

// Adds carries back into the low 16 bits until none remain, then complements. For example, 0x1FFFE
// folds to 0xFFFF, and the result is 0x0000.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

timeval ToTimeval(PacketTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division truncates toward zero, so negative times are floored here: -1.5 s gives sec -1, rem
  // -500000000, then sec -2, rem 500000000.
  if (rem < 0) {
    rem += 1000000000;
    sec -= 1;
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(sec);
  tv.tv_usec = static_cast<suseconds_t>(rem / 1000);
  return tv;
}

// Used for malformed builder input, which is a bug in the test itself.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "testing/frames: %s\n", what);
  std::abort();
}

}  // namespace

Addr Addr::Parse(std::string_view text) {
  std::string s(text);
  Addr a;
  // `v4` is already true by default, so only the IPv6 path changes it. inet_pton fills 4 bytes of
  // `b` for IPv4 and all 16 for IPv6.
  if (inet_pton(AF_INET, s.c_str(), a.b.data()) == 1) return a;
  a.v4 = false;
  if (inet_pton(AF_INET6, s.c_str(), a.b.data()) == 1) return a;
  Die(("bad address text: " + s).c_str());
}

Link EthernetLink(std::vector<uint16_t> tags) {
  Link l;
  l.tags = std::move(tags);
  return l;
}

Link SllLink(std::vector<uint16_t> tags) {
  Link l;
  l.type = pk::kLinkLinuxSll;
  l.tags = std::move(tags);
  return l;
}

// Reuses SllLink for the tags and changes only the type.
Link Sll2Link(std::vector<uint16_t> tags) {
  Link l = SllLink(std::move(tags));
  l.type = pk::kLinkLinuxSll2;
  return l;
}

Link BsdLink(uint32_t family) {
  Link l;
  l.type = pk::kLinkBsdLoopback;
  l.family = family;
  return l;
}

Bytes IpPacket(const Tcp& t) {
  // The pseudo-header and IP header below need one address length for both ends.
  if (t.src.v4 != t.dst.v4) Die("mixed IP versions");
  Bytes tcp;
  Put16(tcp, t.sport);
  Put16(tcp, t.dport);
  Put32(tcp, t.seq);
  Put32(tcp, t.ack);
  Bytes opts = t.options;
  PadTo4(opts);
  if (opts.size() > 40) Die("TCP options longer than 40 bytes");
  // For example, 3 option bytes pad to 4, so the header is 24 bytes and the data offset is 6.
  const size_t thl = 20 + opts.size();
  // The data offset goes in the top 4 bits and the flags in the low 9; the 3 bits between them
  // stay zero.
  Put16(tcp, static_cast<uint16_t>(((thl / 4) << 12) | (t.flags & 0x1ff)));
  Put16(tcp, t.window);
  Put16(tcp, 0);  // checksum, below
  Put16(tcp, 0);  // urgent pointer
  tcp.insert(tcp.end(), opts.begin(), opts.end());
  tcp.insert(tcp.end(), t.payload.begin(), t.payload.end());

  const size_t alen = t.src.v4 ? 4 : 16;
  // The TCP pseudo-header sums both addresses, the protocol 6 and the TCP length. The length is
  // split into two 16-bit words to fit IPv6's 32-bit length. The checksum field is still zero
  // while summing.
  uint32_t pseudo = Sum16({t.src.b.data(), alen}) + Sum16({t.dst.b.data(), alen}) + 6 +
                    static_cast<uint32_t>(tcp.size() & 0xffff) +
                    static_cast<uint32_t>(tcp.size() >> 16);
  // The TCP checksum sits at offset 16 of the TCP header.
  Set16(tcp, 16, Fold(Sum16(tcp, pseudo)));

  Bytes ip;
  if (t.src.v4) {
    Bytes ipopts = t.ipOptions;
    PadTo4(ipopts);
    if (ipopts.size() > 40) Die("IP options longer than 40 bytes");
    const size_t ihl = 20 + ipopts.size();
    // The IPv4 total length field holds at most 0xFFFF.
    if (ihl + tcp.size() > 0xffff) Die("IPv4 packet too long");
    // Version 4 in the high nibble, IHL in words: no options gives 0x45.
    ip.push_back(static_cast<uint8_t>(0x40 | (ihl / 4)));
    ip.push_back(0);
    Put16(ip, static_cast<uint16_t>(ihl + tcp.size()));
    Put16(ip, 1);       // id
    Put16(ip, 0x4000);  // DF
    ip.push_back(64);
    ip.push_back(6);
    Put16(ip, 0);
    ip.insert(ip.end(), t.src.b.begin(), t.src.b.begin() + 4);
    ip.insert(ip.end(), t.dst.b.begin(), t.dst.b.begin() + 4);
    ip.insert(ip.end(), ipopts.begin(), ipopts.end());
    // The header checksum (offset 10) covers only the IPv4 header, which is complete at this
    // point; the TCP bytes are appended after it.
    Set16(ip, 10, Fold(Sum16(ip)));
  } else {
    // The IPv6 payload length is 16 bits, and IPv6 has no header checksum.
    if (tcp.size() > 0xffff) Die("IPv6 payload too long");
    // Version 6 with zero traffic class and flow label, followed by next header 6 (TCP) and hop
    // limit 64.
    Put32(ip, 0x60000000);
    Put16(ip, static_cast<uint16_t>(tcp.size()));
    ip.push_back(6);
    ip.push_back(64);
    ip.insert(ip.end(), t.src.b.begin(), t.src.b.end());
    ip.insert(ip.end(), t.dst.b.begin(), t.dst.b.end());
  }
  ip.insert(ip.end(), tcp.begin(), tcp.end());
  return ip;
}

Bytes Wrap(const Link& link, std::span<const uint8_t> ip, bool v4) {
  Bytes f;
  const uint16_t type = v4 ? 0x0800 : 0x86DD;
  // Each tag is its TPID followed by a TCI holding only the VLAN id, with priority and DEI bits
  // zero. SLL2 writes its tags its own way below.
  auto tags = [&] {
    for (uint16_t tpid : link.tags) {
      Put16(f, tpid);
      Put16(f, link.vlanId & 0x0fff);
    }
  };
  switch (link.type) {
    case pk::kLinkEthernet:
      // Fixed destination and source MAC addresses, destination first.
      for (uint8_t b : {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2}) f.push_back(b);
      tags();
      Put16(f, type);
      break;
    case pk::kLinkLinuxSll:
      // Cooked header: packet type, ARPHRD type, address length 6 and 8 zero address bytes; any
      // tags sit between it and the protocol.
      Put16(f, 0);    // sent to us
      Put16(f, 772);  // ARPHRD_LOOPBACK
      Put16(f, 6);
      for (int i = 0; i < 8; ++i) f.push_back(0);
      tags();
      Put16(f, type);
      break;
    case pk::kLinkLinuxSll2: {
      // The protocol type comes first; each tag after the header ends with
      // the type that follows it.
      Put16(f, link.tags.empty() ? type : link.tags[0]);
      Put16(f, 0);     // reserved
      Put32(f, 1);     // interface index
      Put16(f, 772);   // ARPHRD_LOOPBACK
      f.push_back(0);  // sent to us
      f.push_back(6);
      for (int i = 0; i < 8; ++i) f.push_back(0);
      // Each tag is a TCI followed by the type of the next tag, or the IP type after the last one.
      // For tags {0x88A8, 0x8100} the layout is 0x88A8 in the header, then TCI 0x8100, then TCI
      // 0x0800.
      for (size_t i = 0; i < link.tags.size(); ++i) {
        Put16(f, link.vlanId & 0x0fff);
        Put16(f, i + 1 < link.tags.size() ? link.tags[i + 1] : type);
      }
      break;
    }
    case pk::kLinkBsdLoopback: {
      // The 4-byte family is written low byte first.
      uint32_t fam = link.family != 0 ? link.family : (v4 ? 2 : 30);
      for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(fam >> (8 * i)));
      break;
    }
    default:
      Die("unknown link type");
  }
  f.insert(f.end(), ip.begin(), ip.end());
  // Only Ethernet frames are padded. The zeros follow the IP packet, whose length fields still
  // give the real size.
  if (link.pad && link.type == pk::kLinkEthernet && f.size() < 60) f.resize(60, 0);
  return f;
}

Bytes Frame(const Link& link, const Tcp& t) { return Wrap(link, IpPacket(t), t.src.v4); }

pcap_pkthdr Header(uint32_t caplen, uint32_t len, PacketTime time) {
  pcap_pkthdr h{};
  h.ts = ToTimeval(time);
  h.caplen = caplen;
  h.len = len;
  return h;
}

TcpPacket Decode(std::span<const uint8_t> frame, int32_t linkType, PacketTime time) {
  uint32_t n = static_cast<uint32_t>(frame.size());
  TcpPacket p;
  // The whole frame counts as captured (caplen = len). Clone gives the returned packet its own
  // copy of the payload.
  auto st = pk::NewPacketAllocless(Header(n, n, time), frame.data(), linkType, p);
  if (st != pk::PktDecodeStatus::kOk) {
    Die(("frame does not decode: " + std::string(pk::String(st))).c_str());
  }
  return p.Clone();
}

pcap_pkthdr Segment::Header() const {
  auto n = static_cast<uint32_t>(frame.size());
  return frames::Header(n, n, time);
}

TcpPacket Segment::Packet() const {
  TcpPacket p = Decode(frame, linkType, time);
  // Set here because decoding alone cannot tell which side sent the frame.
  p.IsRequest = from == Side::kClient;
  return p;
}

// `opts_` is declared before `cnext_`, `snext_` and `now_`, so it is already initialized when they
// read from it.
Conversation::Conversation(End client, End server, ConversationOptions opts)
    : client_(std::move(client)),
      server_(std::move(server)),
      opts_(std::move(opts)),
      cnext_(opts_.clientIsn),
      snext_(opts_.serverIsn),
      now_(opts_.start) {}

// Each segment takes the current clock, and the clock then advances by one step. Addresses are
// parsed again on every call, so a bad address aborts here.
Segment Conversation::Make(Side from, uint32_t seq, uint32_t ack, uint16_t flags,
                           std::string_view payload) {
  const End& src = from == Side::kClient ? client_ : server_;
  const End& dst = from == Side::kClient ? server_ : client_;
  Segment s;
  s.from = from;
  s.tcp.src = Addr::Parse(src.addr);
  s.tcp.dst = Addr::Parse(dst.addr);
  s.tcp.sport = src.port;
  s.tcp.dport = dst.port;
  s.tcp.seq = seq;
  s.tcp.ack = ack;
  s.tcp.flags = flags;
  s.tcp.payload = std::string(payload);
  s.time = now_;
  now_ += opts_.step;
  Rebuild(s);
  return s;
}

// Rebuilding from `tcp` lets edits to a segment's fields reach its frame bytes; every segment uses
// the options' link.
void Conversation::Rebuild(Segment& s) const {
  s.linkType = opts_.link.type;
  s.frame = Frame(opts_.link, s.tcp);
}

// The ack number is the peer's next sequence number only when ACK is set, and 0 otherwise. For
// example, with ISNs 1000 and 5000, the SYN carries seq 1000 (client next becomes 1001), and the
// SYN-ACK carries seq 5000 and ack 1001.
Conversation& Conversation::Raw(Side from, uint16_t flags, std::string_view payload) {
  uint32_t& mine = from == Side::kClient ? cnext_ : snext_;
  const uint32_t peer = from == Side::kClient ? snext_ : cnext_;
  const bool acks = (flags & pk::kFlagACK) != 0;
  segs_.push_back(Make(from, mine, acks ? peer : 0, flags, payload));
  mine += static_cast<uint32_t>(payload.size());
  if (flags & pk::kFlagSYN) ++mine;
  if (flags & pk::kFlagFIN) ++mine;
  return *this;
}

Conversation& Conversation::Handshake() {
  Raw(Side::kClient, pk::kFlagSYN);
  Raw(Side::kServer, pk::kFlagSYN | pk::kFlagACK);
  return Raw(Side::kClient, pk::kFlagACK);
}

Conversation& Conversation::Send(Side from, std::string_view data, size_t mss) {
  if (mss == 0) mss = data.size();
  // do-while, so empty data still yields one empty PSH|ACK segment.
  do {
    size_t n = std::min(mss, data.size());
    Raw(from, pk::kFlagPSH | pk::kFlagACK, data.substr(0, n));
    data.remove_prefix(n);
  } while (!data.empty());
  return *this;
}

Conversation& Conversation::Ack(Side from) { return Raw(from, pk::kFlagACK); }

// The other side's FIN already acknowledges `from`'s FIN, because `from`'s next sequence number
// advanced past it.
Conversation& Conversation::Close(Side from) {
  Side other = from == Side::kClient ? Side::kServer : Side::kClient;
  Raw(from, pk::kFlagFIN | pk::kFlagACK);
  Raw(other, pk::kFlagFIN | pk::kFlagACK);
  return Raw(from, pk::kFlagACK);
}

Conversation& Conversation::Reset(Side from) { return Raw(from, pk::kFlagRST | pk::kFlagACK); }

// Only segments appended later see the shift.
Conversation& Conversation::Wait(std::chrono::nanoseconds d) {
  now_ += d;
  return *this;
}

// The sequence counters are unchanged, so later segments keep their numbers and a gap is left.
void Conversation::Drop(size_t i) { segs_.erase(segs_.begin() + static_cast<ptrdiff_t>(i)); }

// at() throws on a bad index. The copy keeps the original time, frame and sequence number.
void Conversation::Repeat(size_t i) {
  Segment copy = segs_.at(i);
  segs_.insert(segs_.begin() + static_cast<ptrdiff_t>(i) + 1, std::move(copy));
}

void Conversation::Move(size_t from, size_t to) {
  Segment s = std::move(segs_.at(from));
  segs_.erase(segs_.begin() + static_cast<ptrdiff_t>(from));
  // `to` is clamped to the list length after removal, so Move(0, 99) on four segments puts the
  // first one last.
  segs_.insert(segs_.begin() + static_cast<ptrdiff_t>(std::min(to, segs_.size())), std::move(s));
}

// The tail keeps every original flag and starts at seq + at. The head loses FIN, because FIN
// follows the last data byte. Both halves keep the same time.
void Conversation::Split(size_t i, size_t at) {
  Segment& s = segs_.at(i);
  if (at == 0 || at >= s.tcp.payload.size()) Die("split point outside the payload");
  Segment tail = s;
  tail.tcp.payload = s.tcp.payload.substr(at);
  tail.tcp.seq = s.tcp.seq + static_cast<uint32_t>(at);
  s.tcp.payload.resize(at);
  s.tcp.flags &= static_cast<uint16_t>(~pk::kFlagFIN);
  Rebuild(s);
  Rebuild(tail);
  segs_.insert(segs_.begin() + static_cast<ptrdiff_t>(i) + 1, std::move(tail));
}

// Any Wait gaps are discarded. `now_` is untouched, so segments appended later continue from the
// old clock.
void Conversation::Restamp() {
  PacketTime t = opts_.start;
  for (Segment& s : segs_) {
    s.time = t;
    t += opts_.step;
  }
}

std::vector<TcpPacket> Conversation::Packets() const {
  std::vector<TcpPacket> out;
  out.reserve(segs_.size());
  for (const Segment& s : segs_) out.push_back(s.Packet());
  return out;
}

runtime::Result<std::unique_ptr<PcapWriter>> PcapWriter::Open(const std::string& path,
                                                              int32_t linkType, int32_t snaplen) {
  // If a later step fails, destroying `w` runs Close, which releases whatever was opened.
  std::unique_ptr<PcapWriter> w(new PcapWriter());
  w->dead_ = pcap_open_dead_with_tstamp_precision(linkType, snaplen, PCAP_TSTAMP_PRECISION_MICRO);
  if (w->dead_ == nullptr) return runtime::Fail("pcap_open_dead failed");
  w->dumper_ = pcap_dump_open(w->dead_, path.c_str());
  if (w->dumper_ == nullptr) return runtime::Fail(std::string(pcap_geterr(w->dead_)));
  return w;
}

PcapWriter::~PcapWriter() { Close(); }

void PcapWriter::Write(std::span<const uint8_t> data, uint32_t caplen, uint32_t len,
                       PacketTime time) {
  // Writes after Close do nothing.
  if (dumper_ == nullptr) return;
  if (caplen > data.size()) caplen = static_cast<uint32_t>(data.size());
  pcap_pkthdr h = Header(caplen, len, time);
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, data.data());
}

void PcapWriter::Close() {
  if (dumper_ != nullptr) {
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
  }
  if (dead_ != nullptr) {
    pcap_close(dead_);
    dead_ = nullptr;
  }
}

runtime::Status WritePcap(const std::string& path, const Conversation& c) {
  const auto& segs = c.Segments();
  // All segments share the options' link type, so the first one speaks for all; an empty
  // conversation still gets a header-only Ethernet file.
  int32_t link = segs.empty() ? pk::kLinkEthernet : segs.front().linkType;
  auto w = PcapWriter::Open(path, link);
  if (!w) return runtime::Fail(w.error());
  for (const Segment& s : segs) (*w)->Write(s);
  (*w)->Close();
  return {};
}

}  // namespace qm::testing::frames
