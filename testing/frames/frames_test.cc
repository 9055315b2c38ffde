/*
 * Tests a TCP conversation builder and a pcap writer. A scripted handshake, request, reply and
 * close must yield segments whose flags, sequence and ack numbers stay right across the 32-bit
 * wrap. Editing segments must keep each one's data, sequence number and time together. PcapWriter
 * must record exactly the lengths and times asked for, and tcpdump must read frames of every link
 * type with correct checksums. Each capture file gets a per-process name and is removed once it
 * has been opened for reading.
 */
#include "testing/frames/frames.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testing/needs/needs.h"

namespace qm::testing::frames {
namespace {

namespace pk = proto::pcap::pkt;
using std::chrono::milliseconds;

// The process id in the name keeps test processes that share TempDir from writing over each
// other's files.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "qm_frames_" + std::to_string(getpid()) + "_" + name + ".pcap";
}

TEST(ConversationTest, TracksBothSidesAcrossTheSequenceWrap) {
  ConversationOptions o;
  o.clientIsn = 0xfffffff0;
  o.serverIsn = 0xfffffffe;
  Conversation c({"127.0.0.1", 40000}, {"127.0.0.1", 6379}, o);
  // Trace: the client SYN uses 0xfffffff0, so data starts at 0xfffffff1. The 20 bytes go out in
  // pieces of 8, 8 and 4, at 0xfffffff1, 0xfffffff9 and 0x00000001 (wrapped), ending at 5. The
  // server's SYN uses 0xfffffffe, so its 5-byte reply starts at 0xffffffff and ends at 4.
  c.Handshake().Request("0123456789abcdefghij", 8).Reply("+OK\r\n").Wait(milliseconds(50)).Close();
  const std::vector<TcpPacket> p = c.Packets();
  ASSERT_EQ(p.size(), 10u);
  struct Want {
    bool req;
    uint16_t flags;
    uint32_t seq, ack;
    const char* payload;
  } want[] = {
      {true, pk::kFlagSYN, 0xfffffff0, 0, ""},
      {false, pk::kFlagSYN | pk::kFlagACK, 0xfffffffe, 0xfffffff1, ""},
      {true, pk::kFlagACK, 0xfffffff1, 0xffffffff, ""},
      {true, pk::kFlagPSH | pk::kFlagACK, 0xfffffff1, 0xffffffff, "01234567"},
      {true, pk::kFlagPSH | pk::kFlagACK, 0xfffffff9, 0xffffffff, "89abcdef"},
      {true, pk::kFlagPSH | pk::kFlagACK, 0x00000001, 0xffffffff, "ghij"},
      {false, pk::kFlagPSH | pk::kFlagACK, 0xffffffff, 0x00000005, "+OK\r\n"},
      {true, pk::kFlagFIN | pk::kFlagACK, 0x00000005, 0x00000004, ""},
      {false, pk::kFlagFIN | pk::kFlagACK, 0x00000004, 0x00000006, ""},
      {true, pk::kFlagACK, 0x00000006, 0x00000005, ""},
  };
  for (size_t i = 0; i < p.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p[i].IsRequest, want[i].req);
    EXPECT_EQ(p[i].Flags, want[i].flags);
    EXPECT_EQ(p[i].Seq, want[i].seq);
    EXPECT_EQ(p[i].AckSeq, want[i].ack);
    EXPECT_EQ(p[i].Payload, want[i].payload);
    EXPECT_TRUE(p[i].Saved);
    EXPECT_EQ(p[i].GetSrc(), want[i].req ? "127.0.0.1:40000" : "127.0.0.1:6379");
  }
  // Consecutive packets are 1 ms apart here; the Wait adds its 50 ms on top of that step, hence
  // 51.
  EXPECT_EQ(p[1].Timestamp - p[0].Timestamp, milliseconds(1));
  EXPECT_EQ(p[7].Timestamp - p[6].Timestamp, milliseconds(51));
  // Each FIN takes one sequence number: the client goes from 5 to 6 and the server from 4 to 5.
  EXPECT_EQ(c.NextSeq(Side::kClient), 6u);
  EXPECT_EQ(c.NextSeq(Side::kServer), 5u);
}

TEST(ConversationTest, EditsKeepSegmentsConsistent) {
  ConversationOptions o;
  o.link = SllLink();
  // With no Handshake call, the packets are the data segments alone.
  Conversation c({"::1", 40000}, {"::1", 6379}, o);
  c.Request("GET a\r\n").Request("GET b\r\n").Reply("x\r\n");  // 0, 1, 2
  // The edits below shift no sequence numbers, so every segment keeps the offset from this ISN
  // that it was first given.
  const uint32_t isn = o.clientIsn;
  // Order after each step: Split gives "GET", " a", "GET b", "x"; Move gives "GET b", "GET", " a",
  // "x"; Repeat gives "GET b", "GET", "GET", " a", "x"; Drop(3) removes " a".
  c.Split(0, 3);  // "GET", " a\r\n", "GET b\r\n", "x\r\n"
  c.Move(2, 0);   // "GET b\r\n" first
  c.Repeat(1);    // "GET" twice
  c.Drop(3);      // the first request's tail " a\r\n"
  std::vector<TcpPacket> p = c.Packets();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].Payload, "GET b\r\n");
  EXPECT_EQ(p[0].Seq, isn + 7);
  EXPECT_EQ(p[1].Payload, "GET");
  EXPECT_EQ(p[1].Seq, isn);
  EXPECT_EQ(p[2].Payload, "GET");
  // A repeated segment is an exact copy, its time included.
  EXPECT_EQ(p[2].Timestamp, p[1].Timestamp);
  EXPECT_EQ(p[3].Payload, "x\r\n");
  EXPECT_FALSE(p[3].IsRequest);
  EXPECT_FALSE(p[0].IsIPv4);
  EXPECT_EQ(p[3].GetSrc(), "[::1]:6379");
  EXPECT_LT(p[1].Timestamp, p[0].Timestamp);  // times travel with their segments
  // Restamp spaces the segments o.step apart in their current order.
  c.Restamp();
  p = c.Packets();
  for (size_t i = 1; i < p.size(); ++i) EXPECT_EQ(p[i].Timestamp - p[i - 1].Timestamp, o.step);
  EXPECT_EQ(c.Segments()[0].linkType, pk::kLinkLinuxSll);
}

// The writer's records hold exactly the lengths and times asked for.
TEST(PcapWriterTest, ExplicitLengthsAndTimes) {
  const std::string path = TempPath("writer");
  const Bytes f = Frame(EthernetLink(), Tcp{});
  // The start is a whole second plus 7 µs, so the three records should read 7, 1007 and 2007 µs.
  const PacketTime t0 = PacketTime(std::chrono::seconds(1700000000)) + std::chrono::microseconds(7);
  {
    auto w = PcapWriter::Open(path, pk::kLinkEthernet, 1000);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    (*w)->Write(f, t0);
    (*w)->Write(f, 20, 1514, t0 + milliseconds(1));
    (*w)->Write(f, 5000, 9, t0 + milliseconds(2));  // caplen clamped to the bytes given
    (*w)->Close();
    (*w)->Write(f, t0);  // ignored
  }
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* r = pcap_open_offline(path.c_str(), errbuf);
  // The open handle keeps reading the file after it is unlinked, so a failed assertion below
  // leaves no file behind.
  std::remove(path.c_str());
  ASSERT_NE(r, nullptr) << errbuf;
  EXPECT_EQ(pcap_datalink(r), DLT_EN10MB);
  EXPECT_EQ(pcap_snapshot(r), 1000);
  struct Want {
    uint32_t caplen, len;
    long usec;
  } want[] = {{static_cast<uint32_t>(f.size()), static_cast<uint32_t>(f.size()), 7},
              {20, 1514, 1007},
              {static_cast<uint32_t>(f.size()), 9, 2007}};
  for (const Want& wt : want) {
    pcap_pkthdr* h;
    const u_char* d;
    ASSERT_EQ(pcap_next_ex(r, &h, &d), 1);
    EXPECT_EQ(h->caplen, wt.caplen);
    EXPECT_EQ(h->len, wt.len);
    EXPECT_EQ(h->ts.tv_sec, 1700000000);
    EXPECT_EQ(h->ts.tv_usec, wt.usec);
    // Only the captured prefix is compared, because caplen can be shorter than the frame.
    EXPECT_EQ(0, memcmp(d, f.data(), h->caplen));
  }
  pcap_pkthdr* h;
  const u_char* d;
  // The write after Close added no record, so the file ends after three.
  EXPECT_EQ(pcap_next_ex(r, &h, &d), PCAP_ERROR_BREAK);
  pcap_close(r);
}

// tcpdump reads our frames of every link type and finds the IP and TCP
// checksums correct.
TEST(FramesTest, TcpdumpAcceptsTheFrames) {
  QM_NEED_PROGRAM("tcpdump");
  const Link links[] = {EthernetLink(), EthernetLink({0x88A8, 0x8100}), SllLink(), BsdLink()};
  int n = 0;
  for (const Link& link : links) {
    for (const char* addr : {"127.0.0.1", "::1"}) {
      SCOPED_TRACE(std::to_string(link.type) + " " + addr);
      ConversationOptions o;
      o.link = link;
      Conversation c({addr, 40000}, {addr, 6379}, o);
      c.Handshake().Request("PING\r\n").Reply("+PONG\r\n").Close();
      const std::string path = TempPath("tcpdump" + std::to_string(n++));
      ASSERT_TRUE(WritePcap(path, c).has_value());
      // -vv makes tcpdump check the checksums and print "(correct)" or "incorrect"; its stderr is
      // discarded.
      std::string cmd = "tcpdump -nn -vv -r " + path + " 2>/dev/null";
      FILE* out = popen(cmd.c_str(), "r");
      ASSERT_NE(out, nullptr);
      std::string text;
      char buf[4096];
      while (size_t k = fread(buf, 1, sizeof buf, out)) text.append(buf, k);
      pclose(out);
      std::remove(path.c_str());
      size_t correct = 0;
      // Each match moves `at` one past itself, so every "(correct)" is counted once.
      for (size_t at = 0; (at = text.find("(correct)", at)) != std::string::npos; ++at) ++correct;
      EXPECT_EQ(text.find("incorrect"), std::string::npos) << text;
      EXPECT_EQ(text.find("bad cksum"), std::string::npos) << text;  // the IPv4 header's
      // Exactly one "(correct)" per segment means each TCP checksum was verified.
      EXPECT_EQ(correct, c.Segments().size()) << text;
      // "[P.]" is tcpdump's spelling of PSH+ACK, so the request really reached port 6379 as a data
      // segment.
      EXPECT_NE(text.find("6379: Flags [P.]"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace qm::testing::frames
