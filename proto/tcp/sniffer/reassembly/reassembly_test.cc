#include "proto/tcp/sniffer/reassembly/reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "proto/tcp/sniffer/reassembly/recorder_test.h"
#include "testing/frames/frames.h"

namespace qm::proto::tcp::sniffer {
namespace {

using testing::frames::Conversation;
using testing::frames::ConversationOptions;
using testing::frames::Side;
using testutil::Answer;
using testutil::NeedMore;
using Lines = std::vector<std::string>;

constexpr uint16_t kFIN = pcap::pkt::kFlagFIN;
constexpr uint16_t kRST = pcap::pkt::kFlagRST;
constexpr uint16_t kSYN = pcap::pkt::kFlagSYN;

// Sets the stream-length limit for one test.
class ScopedLimit {
 public:
  explicit ScopedLimit(int64_t v) : prev_(StreamLengthLimit.exchange(v)) {}
  ~ScopedLimit() { StreamLengthLimit.store(prev_); }

 private:
  int64_t prev_;
};

// One connection driven as the capture task drives a synchronous one. Each
// segment's payload sits in a buffer that is overwritten and freed once
// pushPacket returns, as the capture library reuses its buffer, so anything
// kept without a copy shows up (and ASan reports it).
class SyncConn {
 public:
  explicit SyncConn(const ConversationOptions& opts = {})
      : log(std::make_shared<testutil::CallLog>(opts.start)),
        script(std::make_shared<testutil::Script>()),
        conn(std::make_shared<tcpConnection>(1,
                                             std::make_unique<testutil::Recorder>(log, script))) {}

  void Feed(const TcpPacket& p) {
    if ((p.Flags & (kFIN | kRST)) != 0) {
      conn->close();
      return;
    }
    if (conn->syncStatus.load() != connSync) return;
    if (p.Payload.empty() && (p.Flags & kSYN) == 0) return;  // bare ACKs are not reassembled
    auto buf = std::make_unique<char[]>(p.Payload.size() + 1);
    if (!p.Payload.empty()) std::memcpy(buf.get(), p.Payload.data(), p.Payload.size());
    TcpPacket view = p;
    view.Saved = false;
    view.storage.reset();
    view.Payload = std::string_view(buf.get(), p.Payload.size());
    last = conn->pushPacket(view);
    std::memset(buf.get(), '#', p.Payload.size());
    if (last.stop) conn->stopSync();
    maxRequest = std::max(maxRequest, conn->request.packets.size());
  }
  void Feed(const Conversation& c, size_t from = 0, size_t to = SIZE_MAX) {
    const auto& segs = c.Segments();
    for (size_t i = from; i < segs.size() && i < to; ++i) Feed(segs[i].Packet());
  }
  // Feeds the handshake (segments 0-2) and forgets its calls.
  void Open(const Conversation& c) {
    Feed(c, 0, 3);
    EXPECT_EQ(log->Take(), (Lines{"resp@zero -", "clear", "resp@zero -", "clear"}));
  }

  std::shared_ptr<testutil::CallLog> log;
  std::shared_ptr<testutil::Script> script;
  std::shared_ptr<tcpConnection> conn;
  tcpConnection::pushResult last;
  size_t maxRequest = 0;
};

Conversation Client(const ConversationOptions& opts = {}) {
  Conversation c({"127.0.0.1", 40000}, {"127.0.0.1", 6379}, opts);
  c.Handshake();
  return c;
}

TEST(ReassemblyTest, RequestAndEveryReplySegmentReachTheHandler) {
  Conversation c = Client();
  c.Request("GET a\r\n").Reply("+OK\r\n:1\r\n", 5).Request("PING\r\n");
  SyncConn s;
  s.Open(c);
  s.Feed(c, 3);
  // The turns within the stream reset nothing: the first request ends a
  // reply never seen, the second follows the one that was.
  EXPECT_EQ(s.log->Take(), (Lines{"resp@zero -", "req@3 GET a\r\n", "resp@4 +OK\r\n",
                                  "resp@5 :1\r\n", "req@6 PING\r\n"}));
  EXPECT_FALSE(s.last.pending);
  EXPECT_TRUE(s.conn->request.packets.empty());
  EXPECT_TRUE(s.conn->response.packets.empty());
}

// A segment that continues pending data is shown with it as it arrives, a
// reply coming or not.
TEST(ReassemblyTest, SegmentsBehindPendingDataAreShownAsTheyArrive) {
  Conversation c = Client();
  c.Request("GET abc\r\n", 4).Reply("+OK\r\n");
  SyncConn s;
  s.script->requests = {NeedMore(), NeedMore()};
  s.Open(c);
  s.Feed(c, 3, 4);
  EXPECT_TRUE(s.last.pending);
  s.Feed(c, 4, 5);  // appended behind the pending data, and shown
  EXPECT_TRUE(s.last.pending);
  EXPECT_EQ(s.conn->request.packets.size(), 2u);
  s.Feed(c, 5);
  EXPECT_EQ(s.log->Take(), (Lines{"resp@zero -", "req@3 GET ", "req@4 GET abc\r",
                                  "req@5 GET abc\r\n", "resp@6 +OK\r\n"}));
}

TEST(ReassemblyTest, ReplyBeyondTheRequestSeenFlushesAndIsDropped) {
  Conversation c = Client();
  c.Request("GET a\r\n").Reply("+OK\r\n");
  c.Request("SET k v\r\n", 4).Reply("+OK\r\n", 3).Request("PING\r\n");
  c.Drop(7);  // the request's last segment is never captured
  SyncConn s;
  s.script->requests = {Answer{}, NeedMore(), NeedMore(), NeedMore()};
  s.Open(c);
  s.Feed(c, 3, 5);
  s.log->Take();
  s.Feed(c, 5);
  EXPECT_EQ(s.log->Take(), (Lines{"req@5 SET ", "req@6 SET k v\r",  // as they came
                                  "req@6 SET k v\r", "req@6 -",     // the flush, given up
                                  "resp@zero -",                    // end of the full flush
                                  "resp@zero -", "reset",           // the reply segment dropped
                                  "resp@zero -", "reset",           // and the next one
                                  "resp@zero -", "req@10 PING\r\n"}));
  EXPECT_EQ(s.conn->nextSequenceNumber, c.NextSeq(Side::kClient));
}

TEST(ReassemblyTest, RetransmissionsAreDropped) {
  Conversation c = Client();
  c.Request("GET abc\r\n", 4);
  c.Repeat(4);  // "abc\r" again, while buffered
  c.Reply("+OK\r\n").Request("PING\r\n");
  c.Repeat(8);  // "PING\r\n" again, into an empty buffer
  SyncConn s;
  s.script->requests = {NeedMore(), NeedMore()};
  s.Open(c);
  s.Feed(c, 3, 6);
  EXPECT_EQ(s.conn->request.packets.size(), 2u);
  s.Feed(c, 6);
  EXPECT_EQ(s.log->Take(), (Lines{"resp@zero -", "req@3 GET ", "req@4 GET abc\r",
                                  "req@5 GET abc\r\n", "resp@6 +OK\r\n", "req@7 PING\r\n"}));
}

TEST(ReassemblyTest, RequestSegmentAheadWaitsForTheGapToFill) {
  Conversation c = Client();
  c.Request("abcdefgh", 4);
  c.Move(4, 3);
  SyncConn s;
  s.script->requests = {NeedMore()};
  s.Open(c);
  s.Feed(c, 3, 4);
  EXPECT_TRUE(s.last.pending);
  EXPECT_EQ(s.conn->waitingSegments(), 1u);
  s.Feed(c, 4);
  // One call at the head, over the bytes in stream order.
  EXPECT_EQ(s.log->Take(), (Lines{"resp@zero -", "req@3 abcdefgh"}));
  EXPECT_EQ(s.conn->nextSequenceNumber, 1009u);
  EXPECT_EQ(s.conn->requestSegments(), 2u);
}

// A segment far before the head is no retransmission: the stream restarted.
TEST(ReassemblyTest, RequestSegmentFarBeforeTheHeadRestartsTheStream) {
  const PacketTime base = PacketTime(std::chrono::seconds(1700000000));
  SyncConn s;
  s.script->requests = {NeedMore(), NeedMore()};
  auto seg = [&](uint32_t seq, std::string_view payload, int ms) {
    TcpPacket p;
    p.IsRequest = true;
    p.IsIPv4 = true;
    p.Seq = seq;
    p.AckSeq = 9;
    p.Payload = payload;
    p.Timestamp = base + std::chrono::milliseconds(ms);
    return p;
  };
  s.Feed(seg(0x40000000u, "efgh", 1));
  s.Feed(seg(0x40000000u - 2 * kReorderWindow, "abcd", 2));
  // Without a SYN the handler cannot know that its first byte starts a
  // message, nor after the restart: each time it hears of lost bytes first.
  EXPECT_EQ(s.log->Take(), (Lines{"resp@zero -", "reset", "req@1 -", "req@1 efgh",  // pending
                                  "req@2 efgh", "req@2 -", "resp@zero -", "clear",  // flushed
                                  "req@2 -", "req@2 abcd"}));
}

// Retransmissions and overlaps as a real network makes them: every byte
// reaches the handler once, in stream order.
TEST(ReassemblyTest, OverlapsAndLongerRetransmissionsAreTakenOnce) {
  struct Case {
    std::string name;
    std::vector<std::pair<size_t, size_t>> pieces;  // [from, to) of the request, in arrival order
  };
  const std::string req = "GET abcdefghij\r\n";
  const std::vector<Case> cases = {
      {"half, then the whole again", {{0, 5}, {0, 16}}},
      {"overlapping, in order", {{0, 7}, {3, 12}, {10, 16}}},
      {"overlapping, shuffled", {{10, 16}, {3, 12}, {0, 7}}},
      {"a longer copy of a waiting one", {{8, 10}, {8, 16}, {0, 8}}},
      {"covered twice", {{4, 12}, {5, 9}, {0, 16}, {2, 3}}},
      {"tail first, then a copy of it", {{12, 16}, {12, 16}, {0, 12}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conversation c = Client();
    const uint32_t isn = c.NextSeq(Side::kClient);
    c.Request(req).Reply("+OK\r\n");
    SyncConn s;
    s.script->requests = {NeedMore(), NeedMore(), NeedMore(), NeedMore()};
    s.Open(c);
    std::string seen;
    for (auto [from, to] : k.pieces) {
      TcpPacket p = c.Segments()[2].Packet();
      p.IsRequest = true;
      p.Seq = isn + static_cast<uint32_t>(from);
      p.Payload = std::string_view(req).substr(from, to - from);
      s.Feed(p);
    }
    s.Feed(c, 4);  // the reply shows the request first
    // Everything sent is readable from the head in one run, and nothing is
    // given up.
    Lines got = s.log->Take();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], "req@2 " + req);
    EXPECT_EQ(got.back(), "resp@4 +OK\r\n");
    EXPECT_EQ(std::count(got.begin(), got.end(), "req@2 -"), 0);
    EXPECT_EQ(s.conn->waitingSegments(), 0u);
    EXPECT_EQ(s.conn->nextSequenceNumber, isn + req.size());
  }
}

TEST(ReassemblyTest, ReplySegmentBeforeTheHeadIsDroppedWithALine) {
  auto out = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scoped(out);
  Conversation c = Client();
  c.Request("GET a\r\n").Reply("+OK\r\n:1\r\n", 5);
  c.Move(5, 4);
  SyncConn s;
  s.script->responses = {NeedMore()};
  s.Open(c);
  s.Feed(c, 3, 4);
  s.log->Take();
  s.Feed(c, 4);
  EXPECT_EQ(s.log->Take(), (Lines{"resp@5 :1\r\n",  // pending at the head
                                  "resp@zero :1\r\n", "resp@zero -", "clear",  // flushed
                                  "resp@zero -", "reset"}));
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[INFO] pid["), std::string::npos);
  EXPECT_TRUE(lines[0].ends_with(
      "pushPacket discarded this.nextSequenceNumber=0 packet.AckSeq=1008 i=0 cntPackets=1 "
      "cntOtherPackets=0"))
      << lines[0];
}

TEST(ReassemblyTest, SynInMidConnectionFlushesAndStartsOver) {
  Conversation c = Client();
  c.Request("GET ab");
  c.Raw(Side::kClient, kSYN);
  c.Request("PING\r\n").Reply("+PONG\r\n");
  SyncConn s;
  s.script->requests = {NeedMore(), NeedMore()};
  s.Open(c);
  s.Feed(c, 3, 5);
  EXPECT_EQ(s.conn->nextSequenceNumber, c.Segments()[4].tcp.seq + 1);
  s.Feed(c, 5);
  // The SYN carries no acknowledgement, so it also turns the exchange.
  EXPECT_EQ(s.log->Take(), (Lines{"resp@zero -", "req@3 GET ab",                      // pending
                                  "req@3 GET ab", "req@3 -", "resp@zero -", "reset",  // the turn
                                  "resp@zero -", "clear",                             // the SYN
                                  "resp@zero -", "req@5 PING\r\n", "resp@6 +PONG\r\n"}));
}

// What the limit makes a buffer give up unread is counted with the other
// drops of buffered data: a drop and its bytes.
struct DropCount {
  uint64_t drops = BufferOverloads.load();
  uint64_t bytes = BufferOverloadBytes.load();
  std::pair<uint64_t, uint64_t> Since() const {
    return {BufferOverloads.load() - drops, BufferOverloadBytes.load() - bytes};
  }
};

// A full reply buffer is flushed before the next segment, and what the
// handler leaves of it is dropped and counted.
TEST(ReassemblyTest, FullReplyBufferIsFlushedBeforeTheNextSegment) {
  ScopedLimit limit(3);
  Conversation c = Client();
  c.Request("GET a\r\n").Reply("aaaabbbbccccddddeeee", 4);
  SyncConn s;
  s.script->responses = {NeedMore(), NeedMore(), NeedMore()};
  s.Open(c);
  const DropCount before;
  s.Feed(c, 3);
  EXPECT_EQ(s.log->Take(), (Lines{"resp@zero -", "req@3 GET a\r\n", "resp@4 aaaa",
                                  "resp@6 aaaabbbbcccc", "resp@6 -", "resp@7 dddd"}));
  EXPECT_EQ(s.conn->response.packets.size(), 2u);
  EXPECT_EQ(before.Since(), (std::pair<uint64_t, uint64_t>{1, 12}));
}

// A command in more request segments than the limit is not lost: the
// segments are joined, so every byte stays readable in one run.
TEST(ReassemblyTest, FullRequestBufferIsJoined) {
  ScopedLimit limit(3);
  Conversation c = Client();
  c.Request("aaaabbbbccccddddeeee", 4).Reply("+OK\r\n");
  SyncConn s;
  s.script->requests = {NeedMore(), NeedMore(), NeedMore(), NeedMore()};
  s.Open(c);
  const DropCount before;
  s.Feed(c, 3);
  EXPECT_EQ(s.log->Take(),
            (Lines{"resp@zero -", "req@3 aaaa", "req@4 aaaabbbb", "req@5 aaaabbbbcccc",
                   "req@6 aaaabbbbccccdddd", "req@7 aaaabbbbccccddddeeee", "resp@8 +OK\r\n"}));
  EXPECT_EQ(s.maxRequest, 3u);
  EXPECT_EQ(before.Since(), (std::pair<uint64_t, uint64_t>{0, 0}));

  // Segments of one byte, many more than the limit: a command in them is
  // read whole, each byte copied a few times only.
  ScopedLimit hundred(100);
  Conversation one = Client();
  const std::string cmd =
      "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$2000\r\n" + std::string(2000, 'v') + "\r\n";
  one.Request(cmd, 1).Reply("+OK\r\n");
  SyncConn t;
  for (size_t k = 0; k < cmd.size(); ++k) t.script->requests.push_back(NeedMore());
  t.Open(one);
  t.Feed(one, 3);
  const Lines got = t.log->Take();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2].substr(got[got.size() - 2].find(' ') + 1), cmd);
  EXPECT_LE(t.maxRequest, 100u);
}

// A handler that reads what the full buffer shows it loses nothing.
TEST(ReassemblyTest, FullBufferReadByTheHandlerIsNoDrop) {
  ScopedLimit limit(3);
  Conversation c = Client();
  c.Request("aaaabbbbccccdddd", 4);
  SyncConn s;
  s.script->requests = {NeedMore(), NeedMore()};  // then a reader that takes every byte
  s.Open(c);
  const DropCount before;
  s.Feed(c, 3);
  EXPECT_EQ(s.log->Take(), (Lines{"resp@zero -", "req@3 aaaa", "req@4 aaaabbbb",
                                  "req@5 aaaabbbbcccc", "req@6 dddd"}));
  EXPECT_EQ(before.Since(), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST(ReassemblyTest, OverloadedBufferIsDroppedWithOneCall) {
  ScopedLimit limit(-1);
  Conversation c = Client();
  c.Request("aaaabbbbcccc", 4).Reply("+OK\r\n");
  SyncConn s;
  s.script->requests = {NeedMore()};
  s.Open(c);
  const DropCount before;
  s.Feed(c, 3, 6);
  ASSERT_EQ(s.conn->request.packets.size(), 1u);
  EXPECT_TRUE(s.conn->request.packets[0].Payload.empty());
  EXPECT_EQ(s.conn->request.packets[0].storage, nullptr);
  EXPECT_EQ(before.Since(), (std::pair<uint64_t, uint64_t>{1, 4}));
  s.Feed(c, 6);
  EXPECT_EQ(s.log->Take(),
            (Lines{"resp@zero -", "req@3 aaaa",
                   "req@6 -",                                 // the overloaded buffer
                   "resp@zero -", "resp@zero -", "reset"}));  // the reply acks unseen bytes
}

TEST(ReassemblyTest, CloseFlushesAndReleases) {
  struct Case {
    std::string name;
    Answer first;
    uint16_t end;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"fin with pending data",
       NeedMore(),
       kFIN,
       {"resp@zero -", "req@3 GET ", "req@3 GET ", "req@3 -", "resp@zero -", "clear"}},
      {"rst with pending data",
       NeedMore(),
       kRST,
       {"resp@zero -", "req@3 GET ", "req@3 GET ", "req@3 -", "resp@zero -", "clear"}},
      {"fin with nothing buffered",
       Answer{},
       kFIN,
       {"resp@zero -", "req@3 GET ", "resp@zero -", "clear"}},
      {"rst after the handler stopped",
       testutil::Stop(),
       kRST,
       {"resp@zero -", "req@3 GET ", "clear"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conversation c = Client();
    c.Request("GET ");
    c.Request("more");  // dropped once stopped, else buffered
    if (k.end == kFIN) {
      c.Close(Side::kClient);
    } else {
      c.Reset(Side::kClient);
    }
    SyncConn s;
    s.script->requests = {k.first, NeedMore()};
    s.Open(c);
    s.Feed(c, 3, 4);
    if (k.first.response == DecoderStop) {
      EXPECT_TRUE(s.last.stop);
      EXPECT_EQ(s.conn->syncStatus.load(), connSyncStopped);
    }
    s.Feed(c, 5);  // skips "more": its place in the log is not the point here
    EXPECT_EQ(s.log->Take(), k.want);
    EXPECT_EQ(s.conn->syncStatus.load(), connClosed);
    EXPECT_EQ(s.conn->handler(), nullptr);
    EXPECT_TRUE(s.conn->request.packets.empty());
    s.conn->close();  // a second close changes nothing
  }
}

TEST(ReassemblyTest, SequenceNumbersCrossing2To32) {
  ConversationOptions opts;
  opts.clientIsn = 0xFFFFFFF0u;
  opts.serverIsn = 0xFFFFFFF8u;
  Conversation c = Client(opts);
  c.Request("GET abcdefghijklmnop\r\n", 8).Reply("+OK\r\n");
  c.Request("PING\r\n").Reply("+PONG\r\n", 3);
  SyncConn s(opts);
  s.script->requests = {NeedMore(), NeedMore()};
  s.Open(c);
  s.Feed(c, 3);
  EXPECT_EQ(s.log->Take(), (Lines{"resp@zero -", "req@3 GET abcd", "req@4 GET abcdefghijkl",
                                  "req@5 GET abcdefghijklmnop\r\n", "resp@6 +OK\r\n",
                                  "req@7 PING\r\n", "resp@8 +PO", "resp@9 NG\r", "resp@10 \n"}));
  EXPECT_EQ(s.conn->nextSequenceNumber, 13u);
}

TEST(ReassemblyTest, UnforcedFlushGivesUpOnlyWhenManyWaitBehindAGap) {
  struct Case {
    size_t packets;
    partialSendStatus want;
    Lines calls;
    size_t left;
  };
  const std::vector<Case> cases = {
      {18, partialSendSent, {"req@1 a", "req@1 -", "req@18 b"}, 17},
      {17, partialSendFail, {"req@1 a"}, 17},
  };
  const PacketTime base = PacketTime(std::chrono::seconds(1700000000));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.packets);
    ConversationOptions opts;
    SyncConn s(opts);
    s.script->requests = {NeedMore(), NeedMore(), NeedMore()};
    for (size_t i = 0; i < k.packets; ++i) {
      TcpPacket p;
      p.IsRequest = true;
      p.IsIPv4 = true;
      p.Seq = static_cast<uint32_t>(100 * (i + 1));  // each one behind a gap
      p.AckSeq = 9;
      p.Payload = i == 0 ? "a" : "b";
      p.Timestamp = base + std::chrono::milliseconds(i + 1);
      s.Feed(p);
    }
    s.log->Take();
    EXPECT_EQ(s.conn->sendPartialPayload(true, false, true), k.want);
    EXPECT_EQ(s.log->Take(), k.calls);
    EXPECT_EQ(s.conn->requestSegments(), k.left);
  }
}

}  // namespace
}  // namespace qm::proto::tcp::sniffer
