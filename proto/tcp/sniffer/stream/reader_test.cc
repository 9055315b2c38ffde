#include "proto/tcp/sniffer/stream/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "runtime/fault.h"

namespace qm::proto::tcp::sniffer {
namespace {

struct Seg {
  uint32_t seq;
  std::string payload;
  uint32_t ack = 7;
};

// A stream of owned copies of the given segments, from 10.0.0.1:40000.
tcpStream Layout(const std::vector<Seg>& segs) {
  tcpStream s;
  for (const Seg& g : segs) {
    TcpPacket p;
    p.IsIPv4 = true;
    p.SrcAddr0 = 0x0100000a;  // 10.0.0.1, first byte in the low byte
    p.Source = 40000;
    p.Seq = g.seq;
    p.AckSeq = g.ack;
    p.Payload = g.payload;
    s.packets.push_back(p.Clone());
  }
  return s;
}

// Reads byte by byte until the end of the readable data.
std::string DrainBytes(TcpReader& r) {
  std::string out;
  for (;;) {
    auto b = r.ReadByte();
    if (!b) {
      EXPECT_EQ(b.error(), runtime::ErrEOF());
      return out;
    }
    out.push_back(static_cast<char>(*b));
  }
}

std::string FaultText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const runtime::Fault& f) {
    return f.Message();
  }
  return "no fault";
}

struct LayoutCase {
  std::string name;
  std::vector<Seg> segs;
  std::string readable;  // the bytes readable from the start
  PayloadCounts stats;   // PayloadStats at the start
  Offset end;            // the cursor after reading every readable byte
};

// Peek/Advance walk the same readable run as the reads, one packet at a
// time, and mix with them at any point.
TEST(TcpReaderTest, PeekAndAdvanceWalkTheReadableRun) {
  struct Case {
    std::string name;
    std::vector<Seg> segs;
    size_t step;           // bytes taken per Advance (at most what Peek shows)
    std::string readable;  // what the walk gives
    Offset end;
  };
  const std::vector<Case> cases = {
      {"continuous, whole packets", {{1000, "abc"}, {1003, "de"}}, 99, "abcde", {1, 2}},
      {"continuous, one byte at a time", {{1000, "abc"}, {1003, "de"}}, 1, "abcde", {1, 2}},
      {"gap", {{1000, "abc"}, {1013, "de"}}, 2, "abc", {0, 3}},
      {"different ack", {{1000, "abc", 1}, {1003, "de", 2}}, 99, "abcde", {1, 2}},
      {"crossing 2^32", {{0xFFFFFFFEu, "ab"}, {0, "cd"}}, 99, "abcd", {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcpStream s = Layout(c.segs);
    TcpReader r(s);
    std::string got;
    while (r.HasReadable()) {
      std::string_view v = r.Peek();
      ASSERT_FALSE(v.empty());
      const size_t n = std::min(c.step, v.size());
      got.append(v.substr(0, n));
      r.Advance(n);
    }
    EXPECT_EQ(got, c.readable);
    EXPECT_EQ(r.Position(), c.end);
    EXPECT_TRUE(r.Peek().empty());
    EXPECT_EQ(r.RemainingBytes(), 0u);
    EXPECT_FALSE(r.ReadByte());
  }

  // After a read that ends a packet, Peek shows the next one; a read after
  // an Advance goes on from there.
  tcpStream s = Layout({{1, "ab"}, {3, "cd"}});
  TcpReader r(s);
  ASSERT_TRUE(r.ReadView(2));
  EXPECT_EQ(r.Peek(), "cd");
  r.Advance(1);
  EXPECT_EQ(r.Position(), (Offset{1, 1}));
  EXPECT_EQ(r.ReadByte().value_or(0), 'd');
  EXPECT_NE(FaultText([&] { r.Advance(1); }), "no fault");
}

TEST(TcpReaderTest, ReadableRunFollowsContinuity) {
  const uint32_t nearWrap = 0xFFFFFFFEu;
  const std::vector<LayoutCase> cases = {
      {"continuous", {{1000, "abc"}, {1003, "de"}}, "abcde", {2, 2, 5}, {1, 2}},
      // A client that reads replies while it writes acknowledges more with
      // each segment: its bytes are one stream all the same.
      {"different ack", {{1000, "abc", 1}, {1003, "de", 2}}, "abcde", {2, 2, 5}, {1, 2}},
      {"gap of 10", {{1000, "abc"}, {1013, "de"}}, "abc", {2, 1, 3}, {0, 3}},
      {"overlap", {{1000, "abc"}, {1002, "cd"}}, "abc", {2, 1, 3}, {0, 3}},
      {"three then gap", {{1, "a"}, {2, "b"}, {3, "c"}, {9, "z"}}, "abc", {4, 3, 3}, {2, 1}},
      {"crossing 2^32", {{nearWrap, "abc"}, {1, "de"}, {3, "f"}}, "abcdef", {3, 3, 6}, {2, 1}},
      {"gap after 2^32", {{nearWrap, "abc"}, {2, "de"}}, "abc", {2, 1, 3}, {0, 3}},
      {"single", {{5, "x"}}, "x", {1, 1, 1}, {0, 1}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    tcpStream s = Layout(c.segs);
    TcpReader r(s);
    EXPECT_EQ(r.RemainingBytes(), c.readable.size());
    EXPECT_EQ(r.PayloadStats(), c.stats);

    // A read of one byte more than is readable copies what there is, fails
    // and does not move.
    std::string buf(c.readable.size() + 1, '\0');
    size_t copied = 99;
    auto short_read = r.Read(buf, &copied);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error(), runtime::ErrEOF());
    EXPECT_EQ(copied, c.readable.size());
    EXPECT_EQ(buf.substr(0, copied), c.readable);
    EXPECT_EQ(r.Position(), (Offset{0, 0}));

    EXPECT_EQ(DrainBytes(r), c.readable);
    EXPECT_EQ(r.Position(), c.end);
    EXPECT_EQ(r.RemainingBytes(), 0u);

    // The same bytes in one Read, and as one view.
    TcpReader again(s);
    std::string all(c.readable.size(), '\0');
    ASSERT_TRUE(again.Read(all));
    EXPECT_EQ(all, c.readable);
    EXPECT_EQ(again.Position(), c.end);
    TcpReader view(s);
    auto v = view.ReadView(c.readable.size());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.readable);
    EXPECT_EQ(view.Position(), c.end);
  }
}

TEST(TcpReaderTest, ReadEndingAtPacketEndStaysInThatPacket) {
  tcpStream s = Layout({{100, "abcd"}, {104, "efg"}});
  TcpReader r(s);
  std::string four(4, '\0');
  ASSERT_TRUE(r.Read(four));
  EXPECT_EQ(four, "abcd");
  EXPECT_EQ(r.Position(), (Offset{0, 4}));
  EXPECT_EQ(r.PayloadStats(), (PayloadCounts{1, 1, 3}));
  auto b = r.ReadByte();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, 'e');
  EXPECT_EQ(r.Position(), (Offset{1, 1}));

  // At the end of the last packet nothing is left, as at (count, 0).
  std::string two(2, '\0');
  ASSERT_TRUE(r.Read(two));
  EXPECT_EQ(r.Position(), (Offset{1, 3}));
  EXPECT_EQ(r.PayloadStats(), (PayloadCounts{0, 0, 0}));
  r.Load({2, 0});
  EXPECT_EQ(r.PayloadStats(), (PayloadCounts{0, 0, 0}));
  EXPECT_FALSE(r.ReadByte());
  EXPECT_EQ(r.Position(), (Offset{2, 0}));
}

TEST(TcpReaderTest, DelimitedReads) {
  struct Case {
    std::string name;
    std::vector<Seg> segs;
    std::string seq;   // one byte: ReadBytes; else ReadMultiBytesStripped
    std::string want;  // "EOF" for the end-of-data error
    Offset after;
  };
  const std::vector<Case> cases = {
      {"crlf across packets", {{1, "AB\r"}, {4, "\nCD"}}, "\r\n", "AB", {1, 1}},
      {"false start", {{1, "A\r\rX\r\nY"}}, "\r\n", "A\r\rX", {0, 6}},
      {"false start across packets",
       {{1, "A\r"}, {3, "\r"}, {4, "X\r"}, {6, "\n"}},
       "\r\n",
       "A\r\rX",
       {3, 1}},
      {"no terminator", {{1, "AB\r"}}, "\r\n", "EOF", {0, 0}},
      {"terminator behind a gap", {{1, "AB\r"}, {9, "\nCD"}}, "\r\n", "EOF", {0, 0}},
      {"terminator after ack change", {{1, "AB\r", 1}, {4, "\nCD", 2}}, "\r\n", "AB", {1, 1}},
      {"longer sequence", {{1, "xx--"}, {5, "-yy"}, {8, "---z"}}, "---", "xx", {1, 1}},
      {"single byte", {{1, "ab"}, {3, "c\nd"}}, "\n", "abc\n", {1, 2}},
      {"single byte behind a gap", {{1, "ab"}, {4, "c\nd"}}, "\n", "EOF", {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcpStream s = Layout(c.segs);
    TcpReader r(s);
    auto got = c.seq.size() == 1 ? r.ReadBytes(c.seq[0]) : r.ReadMultiBytesStripped(c.seq);
    if (c.want == "EOF") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), runtime::ErrEOF());
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
    EXPECT_EQ(r.Position(), c.after);
  }

  tcpStream s = Layout({{1, "A\r\rX\r\n"}});
  TcpReader r(s);
  auto empty = r.ReadMultiBytes("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(r.Position(), (Offset{0, 0}));
  auto whole = r.ReadMultiBytes("\r\n");
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "A\r\rX\r\n");
}

TEST(TcpReaderTest, ViewsCopyOnlyAcrossPackets) {
  tcpStream s = Layout({{1, "abc"}, {4, "defg"}});
  TcpReader r(s);
  auto first = r.ReadView(3);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data(), s.packets[0].Payload.data());
  // From the end of packet 0 a run inside packet 1 is still a view.
  auto second = r.ReadView(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data(), s.packets[1].Payload.data());
  EXPECT_EQ(r.Position(), (Offset{1, 2}));

  TcpReader spanning(s);
  ASSERT_TRUE(spanning.ReadView(2));
  auto across = spanning.ReadView(3);
  ASSERT_TRUE(across);
  EXPECT_EQ(*across, "cde");
  auto tooLong = spanning.ReadView(3);
  EXPECT_FALSE(tooLong);
  EXPECT_EQ(spanning.Position(), (Offset{1, 2}));
  // The copy outlives later reads of the same reader.
  ASSERT_TRUE(spanning.ReadView(1));
  EXPECT_EQ(*across, "cde");
}

TEST(TcpReaderTest, TrimAndSaveThenLoad) {
  tcpStream s = Layout({{1, "aaaaaaa"}, {8, "bbbbbbb"}, {15, "ccccccc"}, {22, "ddddddd"}});
  TcpReader r(s);
  std::string skip(19, '\0');
  ASSERT_TRUE(r.Read(skip));
  ASSERT_EQ(r.Position(), (Offset{2, 5}));
  Offset saved = r.TrimAndSave();
  EXPECT_EQ(saved, (Offset{0, 5}));
  ASSERT_EQ(s.packets.size(), 2u);
  EXPECT_EQ(s.packets[0].Payload, "ccccccc");

  TcpReader next(s);
  next.Load(saved);
  EXPECT_EQ(next.RemainingBytes(), 9u);
  EXPECT_EQ(DrainBytes(next), "ccddddddd");

  // Without a move a trim drops nothing.
  TcpReader still(s);
  EXPECT_EQ(still.TrimAndSave(), (Offset{0, 0}));
  EXPECT_EQ(s.packets.size(), 2u);

  still.Clear();
  EXPECT_TRUE(s.packets.empty());
  EXPECT_EQ(still.Position(), (Offset{0, 0}));
  EXPECT_EQ(still.PayloadStats(), (PayloadCounts{0, 0, 0}));
}

TEST(TcpReaderTest, LoadOutsideTheStreamFaults) {
  tcpStream s = Layout({{1, "abc"}, {4, "de"}});
  TcpReader r(s);
  EXPECT_EQ(FaultText([&] { r.Load({2, 0}); }), "no fault");
  EXPECT_EQ(FaultText([&] { r.Load({0, 3}); }), "no fault");
  EXPECT_EQ(FaultText([&] { r.Load({2, 1}); }), "validateStream ix=2 > len(packets)=2 ; ofs=1");
  EXPECT_EQ(FaultText([&] { r.Load({5, 0}); }), "validateStream ix=5 > len(packets)=2 ; ofs=0");
  EXPECT_EQ(FaultText([&] {
              r.Load({1, 3});
            }),
            "validateStream ix=1 len(packets)=2 ; ofs=3 > len(payload)=2");
}

TEST(TcpReaderTest, TimestampIsThatOfTheSegmentHoldingTheNextByte) {
  tcpStream s = Layout({{1, "ab"}, {3, "cd"}, {9, "ef"}});
  for (size_t i = 0; i < s.packets.size(); ++i) {
    s.packets[i].Timestamp = PacketTime(std::chrono::seconds(10 * (i + 1)));
  }
  TcpReader r(s);
  EXPECT_EQ(r.Timestamp(), PacketTime(std::chrono::seconds(10)));
  ASSERT_TRUE(r.ReadView(2));  // the cursor at the end of packet 0
  EXPECT_EQ(r.Timestamp(), PacketTime(std::chrono::seconds(20)));
  ASSERT_TRUE(r.ReadView(2));  // packet 2 lies behind a gap
  EXPECT_EQ(r.Timestamp(), PacketTime(std::chrono::seconds(20)));
  r.Load({3, 0});
  EXPECT_EQ(r.Timestamp(), PacketTime(std::chrono::seconds(30)));
  r.Clear();
  EXPECT_EQ(r.Timestamp(), PacketTime{});
}

TEST(TcpReaderTest, OriginIsTheFirstPacketsSource) {
  tcpStream s = Layout({{1, "abc"}});
  TcpReader r(s);
  EXPECT_EQ(r.GetOrigin(), "10.0.0.1:40000");
  r.Clear();
  EXPECT_NE(FaultText([&] { r.GetOrigin(); }), "no fault");
}

TEST(TcpReaderTest, OffsetPrintsInBraces) {
  Offset o{3, 17};
  EXPECT_EQ(o.String(), "{3 17}");
  o.Reset();
  EXPECT_EQ(o, (Offset{0, 0}));
}

}  // namespace
}  // namespace qm::proto::tcp::sniffer
