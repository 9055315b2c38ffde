/*
 * Tests of the frame decoder. SampleTcp gives one segment for each IP version, the test frame
 * builder wraps it in a link layer, and Edit, Cut and Insert alter copies of the bytes. DecodeCut
 * then decodes each result from an exactly sized heap buffer. The tests check every field of a
 * good frame and the status of every truncation. They also cover the captured/wire length rules,
 * hand-edited headers, flag bits, timestamp conversion, status names, address text, clone
 * ownership of the payload, and NewPacket2.
 */
#include "proto/pcap/pkt/pkt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "testing/frames/frames.h"

namespace qm::proto::pcap::pkt {
namespace {

namespace fr = qm::testing::frames;
using St = PktDecodeStatus;

// Decodes the first `caplen` bytes of `frame` from an exactly sized heap copy,
// so that ASan reports any read past the captured bytes. The copy lives in
// `keep` when the caller reads the payload afterwards.
St DecodeCut(const fr::Bytes& frame, size_t caplen, uint32_t len, int32_t link, TcpPacket& p,
             fr::PacketTime t = {}, std::unique_ptr<uint8_t[]>* keep = nullptr) {
  // A zero cut still allocates one byte. memcpy of 0 bytes copies nothing, and the header's caplen
  // of 0 says none of it is captured.
  auto buf = std::make_unique<uint8_t[]>(caplen == 0 ? 1 : caplen);
  std::memcpy(buf.get(), frame.data(), caplen);
  // `len` may differ from `caplen`, which is how the length tests reach kShort and kLong;
  // fr::Header puts both and the capture time `t` into the pcap header.
  St st = NewPacketAllocless(fr::Header(static_cast<uint32_t>(caplen), len, t), buf.get(), link, p);
  // The buffer moves out only after decoding. Payload views it, so without `keep` it is freed on
  // return and a caller reading the payload would read freed memory.
  if (keep != nullptr) *keep = std::move(buf);
  return st;
}

// The wire length equals the cut, so no length mismatch can arise and the status shows only which
// header the cut ends in.
St DecodeCut(const fr::Bytes& frame, size_t caplen, int32_t link) {
  TcpPacket p;
  return DecodeCut(frame, caplen, static_cast<uint32_t>(caplen), link, p);
}

// One link layer form: `linkStatus` is what a cut inside the link header must give, and `ipAt` is
// where each cut range starts.
struct LinkCase {
  const char* name;
  fr::Link link;
  size_t ipAt;  // offset of the IP header
  St linkStatus;
};

// The IPv4 options are 4 bytes, so the IPv4 header is 24 bytes; the 12 TCP option bytes make the
// TCP header 32. Seq 0xfffffff0 and ack 0x01020304 expose byte order errors, and NS is flag bit 8,
// outside the low byte.
fr::Tcp SampleTcp(bool v4) {
  fr::Tcp t;
  t.src = fr::Addr::Parse(v4 ? "10.1.2.3" : "2001:db8::7");
  t.dst = fr::Addr::Parse(v4 ? "127.0.0.1" : "::1");
  t.sport = 51000;
  t.dport = 6379;
  t.seq = 0xfffffff0;
  t.ack = 0x01020304;
  t.flags = kFlagPSH | kFlagACK | kFlagNS;
  t.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // NOP NOP timestamps
  if (v4) t.ipOptions = {1, 1, 1, 0};                 // NOPs, end of list
  t.payload = "*1\r\n$4\r\nPING\r\n";
  return t;
}

// Every link type and IP version: the whole frame decodes with every field
// right, and every cut of it gives the status of the layer it ends in,
// without reading past the cut.
TEST(NewPacketAlloclessTest, LinkTypesIpVersionsAndEveryTruncation) {
  // Each VLAN tag adds 4 bytes to the link header: Ethernet 14, 22 with two tags, 26 with three;
  // cooked 16, or 20 with one tag; second cooked form 20, or 28 with two tags; BSD loopback 4.
  const std::vector<LinkCase> links = {
      {"bsd", fr::BsdLink(), 4, St::kBsd},
      {"eth", fr::EthernetLink(), 14, St::kEth},
      {"eth-qinq", fr::EthernetLink({0x88A8, 0x8100}), 22, St::kEth},
      {"eth-3tags", fr::EthernetLink({0x9100, 0x88A8, 0x8100}), 26, St::kEth},
      {"sll", fr::SllLink(), 16, St::kSll},
      {"sll-vlan", fr::SllLink({0x8100}), 20, St::kSll},
      {"sll2", fr::Sll2Link(), 20, St::kSll},
      {"sll2-qinq", fr::Sll2Link({0x88A8, 0x8100}), 28, St::kSll},
  };
  // A sub-second part checks that microseconds reach the timestamp.
  const fr::PacketTime when =
      fr::PacketTime(std::chrono::seconds(1700000123)) + std::chrono::microseconds(456789);
  for (const LinkCase& lc : links) {
    for (bool v4 : {true, false}) {
      SCOPED_TRACE(std::string(lc.name) + (v4 ? " ipv4" : " ipv6"));
      const fr::Tcp t = SampleTcp(v4);
      const fr::Bytes frame = fr::Frame(lc.link, t);
      // 24 is the 20-byte IPv4 header plus 4 option bytes; IPv6 has a fixed 40-byte header here.
      const size_t ipHdr = v4 ? 24 : 40;
      const size_t tcpHdr = 32;
      // For example, Ethernet with IPv4: 14 + 24 + 32 + 14 payload bytes = 84.
      ASSERT_EQ(frame.size(), lc.ipAt + ipHdr + tcpHdr + t.payload.size());

      TcpPacket p;
      // Set beforehand to show the decoder leaves this field untouched.
      p.IsRequest = true;
      const auto n = static_cast<uint32_t>(frame.size());
      std::unique_ptr<uint8_t[]> keep;
      ASSERT_EQ(DecodeCut(frame, frame.size(), n, lc.link.type, p, when, &keep), St::kOk);
      EXPECT_EQ(p.IsIPv4, v4);
      EXPECT_EQ(p.GetSrc(), v4 ? "10.1.2.3:51000" : "[2001:db8::7]:51000");
      EXPECT_EQ(p.GetDst(), v4 ? "127.0.0.1:6379" : "[::1]:6379");
      EXPECT_EQ(p.SrcAddr0, v4 ? 0x0302010au : 0xb80d0120u);
      if (v4) {
        EXPECT_EQ(p.DstAddr0, 0x0100007fu);
        EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);
      } else {
        // The last word of 2001:db8::7 holds bytes 00 00 00 07, so 0x07000000.
        EXPECT_EQ(p.SrcAddr3, 0x07000000u);
        EXPECT_EQ(p.DstAddr0 | p.DstAddr1 | p.DstAddr2, 0u);
        EXPECT_EQ(p.DstAddr3, 0x01000000u);
      }
      EXPECT_EQ(p.Source, 51000);
      EXPECT_EQ(p.Dest, 6379);
      EXPECT_EQ(p.Seq, 0xfffffff0u);
      EXPECT_EQ(p.AckSeq, 0x01020304u);
      EXPECT_EQ(p.Flags, kFlagPSH | kFlagACK | kFlagNS);
      EXPECT_EQ(p.HeaderLen, ipHdr + tcpHdr);
      EXPECT_EQ(p.Payload, t.payload);
      EXPECT_EQ(p.Timestamp, when);
      EXPECT_TRUE(p.IsRequest);  // left alone
      EXPECT_FALSE(p.Saved);

      // A cut in the payload still leaves whole headers. The IP length field then runs past the
      // capture, so those cuts give kInv4 or kInv6 rather than kOk.
      for (size_t cut = 0; cut < frame.size(); ++cut) {
        St want;
        if (cut < lc.ipAt) {
          want = lc.linkStatus;
        } else if (cut < lc.ipAt + ipHdr) {
          want = v4 ? St::kInvIp4 : St::kInvIp6;
        } else if (cut < lc.ipAt + ipHdr + tcpHdr) {
          want = v4 ? St::kInvTcp4 : St::kInvTcp6;
        } else {
          want = v4 ? St::kInv4 : St::kInv6;
        }
        ASSERT_EQ(DecodeCut(frame, cut, lc.link.type), want) << "cut at " << cut;
      }
    }
  }
}

// The unknown link 228 gives kShort or kLong when the lengths differ and kUnkDlt only when they
// match, so the length relation is judged before the link type.
TEST(NewPacketAlloclessTest, CapturedAndWireLengths) {
  const fr::Bytes eth = fr::Frame(fr::EthernetLink(), SampleTcp(true));
  const fr::Bytes sll = fr::Frame(fr::SllLink(), SampleTcp(true));
  const fr::Bytes sll2 = fr::Frame(fr::Sll2Link(), SampleTcp(true));
  const fr::Bytes bsd = fr::Frame(fr::BsdLink(), SampleTcp(false));
  // Its bytes are all zero, so the statuses of the first two cases come from the two lengths.
  fr::Bytes big(1600, 0);
  const auto n = [](const fr::Bytes& b) { return static_cast<uint32_t>(b.size()); };
  struct Case {
    const char* name;
    const fr::Bytes* frame;
    uint32_t caplen, len;
    int32_t link;
    St want;
  } cases[] = {
      {"cut by snaplen", &big, 1514, 1600, kLinkEthernet, St::kShort},
      {"more captured than sent", &big, 1600, 1514, kLinkEthernet, St::kLong},
      {"cooked capture reports 16 extra", &sll, n(sll), n(sll) - 16, kLinkLinuxSll, St::kOk},
      {"cooked capture other difference", &sll, n(sll), n(sll) - 15, kLinkLinuxSll, St::kLong},
      {"second cooked form reports 20 extra", &sll2, n(sll2), n(sll2) - 20, kLinkLinuxSll2,
       St::kOk},
      {"second cooked form may not use the first's", &sll2, n(sll2), n(sll2) - 16, kLinkLinuxSll2,
       St::kLong},
      {"bsd doubled wire length", &bsd, n(bsd), 2 * n(bsd) - 4, kLinkBsdLoopback, St::kOk},
      {"bsd other difference", &bsd, n(bsd), 2 * n(bsd), kLinkBsdLoopback, St::kShort},
      {"ethernet may not use the bsd rule", &eth, n(eth), 2 * n(eth) - 4, kLinkEthernet,
       St::kShort},
      {"unknown link, lengths differ", &eth, n(eth), n(eth) + 1, 228, St::kShort},
      {"unknown link, lengths differ the other way", &eth, n(eth), n(eth) - 1, 228, St::kLong},
      {"unknown link", &eth, n(eth), n(eth), 228, St::kUnkDlt},
      {"negative link", &eth, n(eth), n(eth), -1, St::kUnkDlt},
  };
  for (const Case& c : cases) {
    TcpPacket p;
    EXPECT_EQ(DecodeCut(*c.frame, c.caplen, c.len, c.link, p), c.want) << c.name;
  }
}

// The bare segment used with this spans 54 bytes. Any padding the builder appends lies past the
// IPv4 total length, and the test expects none of it in Payload.
fr::Bytes PaddedFrame(const fr::Tcp& t) {
  fr::Link l = fr::EthernetLink();
  l.pad = true;
  return fr::Frame(l, t);
}

// Takes the frame by value, so each case edits its own copy and the shared base frames stay
// intact.
fr::Bytes Edit(fr::Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<ptrdiff_t>(at));
  return b;
}

// Keeps the first n bytes, so a header check can be made to meet the end of the capture.
fr::Bytes Cut(fr::Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// Shifts every later byte back by the inserted count, which moves the headers behind it.
fr::Bytes Insert(fr::Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
  b.insert(b.begin() + static_cast<ptrdiff_t>(at), bytes.begin(), bytes.end());
  return b;
}

// Frames whose headers are edited by hand: the odd link layer forms and each
// header check.
TEST(NewPacketAlloclessTest, HeaderForms) {
  // Without IP options the IPv4 header is 20 bytes, so TCP starts at 34 and HeaderLen is 20 + 32 =
  // 52.
  fr::Tcp t4 = SampleTcp(true);
  t4.ipOptions.clear();
  const fr::Tcp t6 = SampleTcp(false);
  const fr::Bytes e4 = fr::Frame(fr::EthernetLink(), t4);  // IP at 14, TCP at 34
  const fr::Bytes e6 = fr::Frame(fr::EthernetLink(), t6);  // IP at 14, TCP at 54
  const fr::Bytes s6 = fr::Frame(fr::SllLink(), t6);
  const fr::Bytes s26 = fr::Frame(fr::Sll2Link(), t6);
  const fr::Bytes b6 = fr::Frame(fr::BsdLink(), t6);
  // No TCP options and no payload: 20 + 20 = 40 header bytes and an empty Payload.
  fr::Tcp bare = t4;
  bare.options.clear();
  bare.payload.clear();
  // Offsets in the cases: in e4 the IPv4 version/IHL byte is 14, total length 16 to 17, protocol
  // 23, and the TCP data offset 46. In e6 the payload length is 18 to 19, next header 20, and the
  // data offset 66. IPv6 headers total 72 bytes.
  struct Case {
    const char* name;
    fr::Bytes frame;
    int32_t link;
    St want;
    uint16_t headerLen;  // checked on kOk
    // Expected Payload size, checked on kOk only.
    size_t payload;
  } cases[] = {
      {"eth type 0 puts IPv4 two bytes further", Insert(Edit(e4, 12, {0, 0}), 14, {0xaa, 0xbb}),
       kLinkEthernet, St::kOk, 52, t4.payload.size()},
      {"eth type 0 cut before the two bytes", Cut(Edit(e4, 12, {0, 0}), 15), kLinkEthernet,
       St::kEth, 0, 0},
      {"eth unknown type", Edit(e4, 12, {0x08, 0x06}), kLinkEthernet, St::kEth, 0, 0},
      {"eth IPv6 type over an IPv4 packet", Edit(e4, 12, {0x86, 0xdd}), kLinkEthernet, St::kInvIp6,
       0, 0},
      {"sll unknown tag before IPv6",
       Insert(Edit(s6, 14, {0x00, 0x01}), 16, {0x00, 0x00, 0x86, 0xdd}), kLinkLinuxSll, St::kOk, 72,
       t6.payload.size()},
      {"sll unknown type", Insert(Edit(s6, 14, {0x00, 0x01}), 16, {0x00, 0x00, 0x08, 0x06}),
       kLinkLinuxSll, St::kSll, 0, 0},
      {"sll unknown type cut before the next type", Cut(Edit(s6, 14, {0x00, 0x01}), 19),
       kLinkLinuxSll, St::kSll, 0, 0},
      {"sll2 unknown tag before IPv6",
       Insert(Edit(s26, 0, {0x00, 0x01}), 20, {0x00, 0x00, 0x86, 0xdd}), kLinkLinuxSll2, St::kOk,
       72, t6.payload.size()},
      {"sll2 unknown type", Edit(s26, 0, {0x08, 0x06}), kLinkLinuxSll2, St::kSll, 0, 0},
      {"sll2 type read at the front, not at 14", Edit(s26, 14, {0x08, 0x00}), kLinkLinuxSll2,
       St::kOk, 72, t6.payload.size()},
      {"bsd family 24", Edit(b6, 0, {24, 0, 0, 0}), kLinkBsdLoopback, St::kOk, 72,
       t6.payload.size()},
      {"bsd family 28", Edit(b6, 0, {28, 0, 0, 0}), kLinkBsdLoopback, St::kOk, 72,
       t6.payload.size()},
      {"bsd family 23", Edit(b6, 0, {23, 0, 0, 0}), kLinkBsdLoopback, St::kBsd, 0, 0},
      {"bsd family is little-endian", Edit(b6, 0, {0, 0, 0, 30}), kLinkBsdLoopback, St::kBsd, 0, 0},
      {"ipv4 version 5", Edit(e4, 14, {0x55}), kLinkEthernet, St::kInvIp4, 0, 0},
      {"ipv4 udp", Edit(e4, 23, {17}), kLinkEthernet, St::kInvIp4, 0, 0},
      {"ipv4 ihl 4", Edit(e4, 14, {0x44}), kLinkEthernet, St::kInvIp4, 0, 0},
      {"ipv4 ihl 6 skips 4 option bytes",
       Edit(Insert(Edit(e4, 14, {0x46}), 34, {1, 1, 1, 1}), 16,
            {0, static_cast<uint8_t>(e4.size() - 14 + 4)}),
       kLinkEthernet, St::kOk, 56, t4.payload.size()},
      {"ipv4 total length 0", Edit(e4, 16, {0, 0}), kLinkEthernet, St::kInv4, 0, 0},
      {"ipv4 total length one short of the headers", Edit(e4, 16, {0, 51}), kLinkEthernet,
       St::kInv4, 0, 0},
      {"ipv4 total length exactly the headers", Edit(e4, 16, {0, 52}), kLinkEthernet, St::kOk, 52,
       0},
      {"ipv4 total length past the capture", Edit(e4, 16, {0x05, 0xdc}), kLinkEthernet, St::kInv4,
       0, 0},
      {"tcp4 data offset 4", Edit(e4, 46, {0x40}), kLinkEthernet, St::kInvTcp4, 0, 0},
      {"tcp4 data offset 15 past the capture", Edit(e4, 46, {0xf0}), kLinkEthernet, St::kInvTcp4, 0,
       0},
      {"ipv6 hop-by-hop first", Edit(e6, 20, {0}), kLinkEthernet, St::kInvIp6, 0, 0},
      {"ipv6 version 4", Edit(e6, 14, {0x40}), kLinkEthernet, St::kInvIp6, 0, 0},
      {"tcp6 data offset 4", Edit(e6, 66, {0x40}), kLinkEthernet, St::kInvTcp6, 0, 0},
      {"ipv6 payload length below the tcp header", Edit(e6, 18, {0, 31}), kLinkEthernet, St::kInv6,
       0, 0},
      {"ipv6 payload length past the capture", Edit(e6, 18, {0x10, 0}), kLinkEthernet, St::kInv6, 0,
       0},
      {"short ethernet frame padding is not payload", PaddedFrame(bare), kLinkEthernet, St::kOk, 40,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPacket p;
    ASSERT_EQ(DecodeCut(c.frame, c.frame.size(), static_cast<uint32_t>(c.frame.size()), c.link, p),
              c.want);
    // On any other status the record is partly overwritten, so its fields are not checked.
    if (c.want != St::kOk) continue;
    EXPECT_EQ(p.HeaderLen, c.headerLen);
    EXPECT_EQ(p.Payload.size(), c.payload);
    EXPECT_EQ(p.Source, 51000);
    EXPECT_EQ(p.Dest, 6379);
  }
}

TEST(NewPacketAlloclessTest, FlagsAreTheLowNineBits) {
  fr::Tcp t = SampleTcp(true);
  t.ipOptions.clear();
  for (uint16_t flags : {0x000, 0x001, 0x002, 0x004, 0x012, 0x0ff, 0x100, 0x1ff}) {
    t.flags = flags;
    // The default link decodes here as Ethernet: IP at 14, TCP at 34.
    fr::Bytes f = fr::Frame({}, t);
    // Byte 46 holds the data offset in its high nibble, three reserved bits (0x0e), then NS in bit
    // 0; the reserved bits must not show in Flags.
    f[46] |= 0x0e;  // reserved bits
    TcpPacket p;
    ASSERT_EQ(DecodeCut(f, f.size(), static_cast<uint32_t>(f.size()), kLinkEthernet, p), St::kOk);
    EXPECT_EQ(p.Flags, flags);
  }
}

// Seconds and microseconds are combined into nanoseconds, and microseconds out of 0 to 999999
// carry into or borrow from the seconds.
TEST(NewPacketAlloclessTest, CaptureTimeCarriesMicroseconds) {
  const fr::Bytes f = fr::Frame({}, SampleTcp(true));
  struct Case {
    long sec, usec;
    int64_t wantNs;
  } cases[] = {
      {10, 0, 10'000'000'000},         {10, 999'999, 10'999'999'000},
      {10, 1'500'000, 11'500'000'000}, {10, -1, 9'999'999'000},
      {10, -2'000'001, 7'999'999'000}, {4'294'967'295, 0, 4'294'967'295'000'000'000},
  };
  // With 4294967295 s the result is about 4.29e18 ns, still inside int64.
  for (const Case& c : cases) {
    pcap_pkthdr h = fr::Header(static_cast<uint32_t>(f.size()), static_cast<uint32_t>(f.size()));
    h.ts.tv_sec = c.sec;
    h.ts.tv_usec = c.usec;
    TcpPacket p;
    ASSERT_EQ(NewPacketAllocless(h, f.data(), kLinkEthernet, p), St::kOk);
    EXPECT_EQ(p.Timestamp.time_since_epoch().count(), c.wantNs) << c.sec << " " << c.usec;
  }
  // Out of range seconds saturate instead of overflowing.
  pcap_pkthdr h = fr::Header(static_cast<uint32_t>(f.size()), static_cast<uint32_t>(f.size()));
  // Both extremes overflow a nanosecond count, and the test expects the result clamped to
  // PacketTime::max and ::min.
  h.ts.tv_sec = std::numeric_limits<time_t>::max();
  h.ts.tv_usec = std::numeric_limits<suseconds_t>::max();
  TcpPacket p;
  ASSERT_EQ(NewPacketAllocless(h, f.data(), kLinkEthernet, p), St::kOk);
  EXPECT_EQ(p.Timestamp, PacketTime::max());
  h.ts.tv_sec = std::numeric_limits<time_t>::min();
  h.ts.tv_usec = std::numeric_limits<suseconds_t>::min();
  ASSERT_EQ(NewPacketAllocless(h, f.data(), kLinkEthernet, p), St::kOk);
  EXPECT_EQ(p.Timestamp, PacketTime::min());
}

// The indexes 0 to 13 follow the enum's order.
TEST(PktDecodeStatusTest, Names) {
  const char* want[] = {"ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
                        "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(String(static_cast<St>(i)), want[i]);
  // Values past the last enumerator, up to the uint8_t range, name "unknown".
  EXPECT_EQ(String(static_cast<St>(14)), "unknown");
  EXPECT_EQ(String(static_cast<St>(200)), "unknown");
}

// Packs four bytes the way TcpPacket holds address words: the first byte in the least significant
// position.
uint32_t Word(std::initializer_list<uint8_t> b) {
  auto it = b.begin();
  return uint32_t{it[0]} | (uint32_t{it[1]} << 8) | (uint32_t{it[2]} << 16) |
         (uint32_t{it[3]} << 24);
}

TEST(FormatEndpointTest, AddressText) {
  // IPv4 text uses word 0 only; the other words are passed as 0.
  EXPECT_EQ(FormatEndpoint(true, Word({10, 1, 2, 3}), 0, 0, 0, 6379), "10.1.2.3:6379");
  EXPECT_EQ(FormatEndpoint(true, Word({255, 255, 255, 255}), 0, 0, 0, 65535),
            "255.255.255.255:65535");
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"::1", "[::1]:6379"},
      {"::", "[::]:6379"},
      {"2001:db8::7", "[2001:db8::7]:6379"},
      {"2001:DB8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:6379"},     // first of equal runs
      {"2001:0:0:1:0:0:0:1", "[2001:0:0:1::1]:6379"},           // the longest run
      {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:6379"},  // one zero group stays
      {"1:0:2:0:3:0:4:0", "[1:0:2:0:3:0:4:0]:6379"},
      {"fe80::", "[fe80::]:6379"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:6379"},
      {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]:6379"},
      {"::102:304", "[::102:304]:6379"},  // not mapped: hexadecimal
  };
  for (const Case& c : cases) {
    fr::Addr a = fr::Addr::Parse(c.text);
    // Word i packs address bytes 4i to 4i+3, so the four words are what the decoder would store
    // for this address.
    auto w = [&](int i) {
      return Word({a.b[4 * i], a.b[4 * i + 1], a.b[4 * i + 2], a.b[4 * i + 3]});
    };
    EXPECT_EQ(FormatEndpoint(false, w(0), w(1), w(2), w(3), 6379), c.want) << c.text;
  }
}

// Models the capture loop. One record is decoded again and again, and the clone must keep its own
// bytes after both the record and the capture buffer change.
TEST(TcpPacketTest, CloneOwnsThePayloadOfTheReusedRecord) {
  fr::Tcp a = SampleTcp(true);
  fr::Tcp b = SampleTcp(true);
  a.payload = "first";
  b.payload = "second!";
  fr::Bytes fa = fr::Frame({}, a);
  const fr::Bytes fb = fr::Frame({}, b);
  const auto na = static_cast<uint32_t>(fa.size());
  const auto nb = static_cast<uint32_t>(fb.size());
  TcpPacket reused;
  ASSERT_EQ(NewPacketAllocless(fr::Header(na, na), fa.data(), kLinkEthernet, reused), St::kOk);
  // 70 = 14 Ethernet + 24 IPv4 (with the 4 option bytes) + 32 TCP: the payload is a view, not a
  // copy.
  EXPECT_EQ(reused.Payload.data(), reinterpret_cast<const char*>(fa.data()) + 70);
  reused.IsRequest = true;
  TcpPacket c = reused.Clone();
  EXPECT_TRUE(c.Saved);
  EXPECT_TRUE(c.IsRequest);
  EXPECT_EQ(c.GetSrc(), reused.GetSrc());
  EXPECT_EQ(c.Seq, reused.Seq);
  EXPECT_NE(c.Payload.data(), reused.Payload.data());

  // Zeroing the first frame stands for the capture library reusing its buffer; the clone's "first"
  // must survive it.
  std::fill(fa.begin(), fa.end(), 0);  // the capture buffer is reused
  ASSERT_EQ(NewPacketAllocless(fr::Header(nb, nb), fb.data(), kLinkEthernet, reused), St::kOk);
  EXPECT_EQ(reused.Payload, "second!");
  EXPECT_EQ(c.Payload, "first");

  TcpPacket cc = c.Clone();  // a clone of a clone shares the bytes
  EXPECT_TRUE(cc.Saved);
  EXPECT_EQ(cc.Payload.data(), c.Payload.data());
  // Resetting c drops one owner of the shared storage; cc still holds it, so its bytes stay
  // readable.
  c = TcpPacket();
  EXPECT_EQ(cc.Payload, "first");

  // Decoding into a record that held a clone makes it a plain view again.
  ASSERT_EQ(NewPacketAllocless(fr::Header(nb, nb), fb.data(), kLinkEthernet, cc), St::kOk);
  EXPECT_FALSE(cc.Saved);
  EXPECT_EQ(cc.storage, nullptr);
  EXPECT_EQ(cc.Payload, "second!");

  // Cloning a record with an empty payload still marks the copy Saved.
  TcpPacket empty;
  TcpPacket ec = empty.Clone();
  EXPECT_TRUE(ec.Saved);
  EXPECT_TRUE(ec.Payload.empty());
}

TEST(NewPacket2Test, GivesAPacketOnlyWhenOk) {
  const fr::Bytes f = fr::Frame({}, SampleTcp(true));
  const auto n = static_cast<uint32_t>(f.size());
  auto p = NewPacket2(fr::Header(n, n), f.data(), kLinkEthernet);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Payload, SampleTcp(true).payload);
  EXPECT_FALSE(p->Saved);
  // The Ethernet frame read as a cooked capture fails to decode, so no packet comes back.
  EXPECT_FALSE(NewPacket2(fr::Header(n, n), f.data(), kLinkLinuxSll).has_value());
  // A wire length one past the captured length gives kShort, so again no packet.
  EXPECT_FALSE(NewPacket2(fr::Header(n, n + 1), f.data(), kLinkEthernet).has_value());
}

}  // namespace
}  // namespace qm::proto::pcap::pkt
