// The request direction as one byte stream, through the reassembly in each
// capture mode: replies that arrive while the client is still writing, cuts
// at every place, and lost bytes inside values made of command text.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/digest/redis/words.h"
#include "proto/redis/conn.h"
#include "proto/tcp/sniffer/reassembly/reassembly.h"
#include "runtime/clock.h"
#include "testing/frames/frames.h"
#include "testing/redisserver/redisserver.h"

// A namespace of its own: the package's tests share one translation unit in
// unity builds.
namespace qm::proto::redis::stream_test {
namespace {

using namespace std::chrono_literals;
using pcap::pkt::TcpPacket;
using qm::testing::frames::Conversation;
using qm::testing::frames::Side;
namespace sn = tcp::sniffer;

std::string Cmd(std::initializer_list<std::string_view> words) {
  return qm::testing::redisserver::Command(words);
}

// A value that reads as commands, inline and RESP, once a decoder loses
// its place in the stream.
std::string CommandText(size_t n, bool pairs = true) {
  std::string v;
  for (int k = 0; v.size() < n; ++k) {
    v += "FLUSHALL now\r\nDEL user:" + std::to_string(k) + "\r\n";
    v += Cmd({"FLUSHALL"});
    if (pairs) v += Cmd({"DEL", "user:" + std::to_string(k)});
  }
  v.resize(n);
  v.back() = 'x';  // no blank at the end, which the sample text would trim
  return v;
}

enum class Mode { kSync, kAsync, kAuto };
const char* Name(Mode m) {
  return m == Mode::kSync ? "sync" : m == Mode::kAsync ? "async" : "auto";
}

class Owner : public sn::connectionOwner {
 public:
  std::string ownerDevice() const override { return "test"; }
  void connStopped(sn::tcpConnection&) override {}
  void connFaulted(sn::tcpConnection&) override {}
};

struct Event {
  std::string verb;
  std::string text;
  runtime::Duration duration;
  PacketTime timestamp;
};

// Conversations through one connection each, with the Redis handler, as
// the sniffer hands segments on in `mode` (bare acknowledgements left out,
// FIN or RST closes), then the events each one gave. On the capture task a
// segment's payload is overwritten once its step returns, as the capture
// library reuses its buffer. The connections run side by side, as on a
// capture, each with its own event queue.
// `events`: each conversation's event queue, which must hold all of them.
std::vector<std::vector<Event>> ThroughAll(Mode mode,
                                           const std::vector<std::vector<TcpPacket>>& convs,
                                           size_t events = 1 << 12) {
  auto owner = std::make_shared<Owner>();
  std::vector<std::shared_ptr<QueryEventChan>> queues;
  std::vector<std::shared_ptr<sn::tcpConnection>> conns;
  for (size_t k = 0; k < convs.size(); ++k) {
    queues.push_back(runtime::MakeTicketChan<query::QueryEventPtr>(events));
    auto handler = std::make_unique<RedisConnectionState>(queues.back());
    handler->OnClear();
    conns.push_back(std::make_shared<sn::tcpConnection>(k + 1, std::move(handler)));
    sn::tcpConnection& conn = *conns.back();
    if (mode == Mode::kAsync) conn.setAsyncMode(owner);
    for (const TcpPacket& p : convs[k]) {
      if ((p.Flags & (pcap::pkt::kFlagFIN | pcap::pkt::kFlagRST)) != 0) break;
      if (p.Payload.empty() && (p.Flags & pcap::pkt::kFlagSYN) == 0) continue;
      if (conn.syncStatus.load() != sn::connSync) {
        EXPECT_TRUE(conn.enqueue(p));
        continue;
      }
      std::string buf(p.Payload);
      TcpPacket view = p;
      view.Saved = false;
      view.storage.reset();
      view.Payload = buf;
      const sn::tcpConnection::pushResult r = conn.pushPacket(view);
      std::fill(buf.begin(), buf.end(), '#');
      if (r.pending && mode == Mode::kAuto) conn.setAsyncMode(owner);
    }
    conn.close();
  }
  // Bounded on the real clock, the injected one standing still; only a
  // hang takes that long (a loaded machine under a sanitizer took over 10 s
  // for the 150 000 commands).
  EXPECT_TRUE(owner->AsyncIdle().WaitFor(300s, runtime::RealClock()));
  std::vector<std::vector<Event>> out(convs.size());
  for (size_t k = 0; k < convs.size(); ++k) {
    while (auto e = queues[k]->TryRecv()) {
      out[k].push_back({std::string((*e)->Verb()), std::string((*e)->Text()), (*e)->Duration(),
                        (*e)->Timestamp()});
    }
  }
  return out;
}

std::vector<Event> Through(Mode mode, const std::vector<TcpPacket>& pkts, size_t events = 1 << 12) {
  return ThroughAll(mode, {pkts}, events).front();
}

std::vector<std::string> Texts(const std::vector<Event>& evs) {
  std::vector<std::string> out;
  for (const Event& e : evs) out.push_back(e.text);
  return out;
}

// The flush timers of asynchronous connections wait on this clock, which
// never moves: what a test sees comes from its segments alone.
class StreamTest : public ::testing::Test {
 protected:
  runtime::FakeClock clock_;
  runtime::ScopedClock scoped_{clock_};
};

constexpr Mode kModes[] = {Mode::kSync, Mode::kAsync, Mode::kAuto};

// Four SETs whose reply comes before the last segment of the fourth: the
// three are ended by it, the fourth is completed by the segment after and
// timed from its own first segment to the reply that follows its last.
TEST_F(StreamTest, FourSetsWhoseReplyArrivesBeforeTheLastSegment) {
  std::string sets;
  for (int k = 1; k <= 4; ++k) {
    sets += Cmd({"SET", "k" + std::to_string(k), "v" + std::to_string(k)});
  }
  const size_t cut = sets.size() - 5;
  for (Mode mode : kModes) {
    SCOPED_TRACE(Name(mode));
    Conversation talk({"127.0.0.1", 40000}, {"127.0.0.1", 6379});
    talk.Handshake();                                 // segments 0-2, 0-2 ms
    talk.Request(sets.substr(0, cut));                // 3 ms
    talk.Reply("+OK\r\n+OK\r\n+OK\r\n");              // 4 ms
    talk.Request(sets.substr(cut)).Reply("+OK\r\n");  // 5 and 6 ms
    const std::vector<Event> got = Through(mode, talk.Packets());
    ASSERT_EQ(Texts(got),
              (std::vector<std::string>{"SET k1 v1", "SET k2 v2", "SET k3 v3", "SET k4 v4"}));
    const PacketTime start = talk.Segments()[3].time;
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(got[k].timestamp, start);
      EXPECT_EQ(got[k].duration, 1ms);
    }
    EXPECT_EQ(got[3].timestamp, start);
    EXPECT_EQ(got[3].duration, 3ms);
  }
}

// One pipeline cut in two at every place, with the replies to the commands
// the first part completes in front of the second part, behind it, or
// behind it acknowledging the first part only (the server answered before
// the rest arrived): every command once, in order, whatever the cut.
TEST_F(StreamTest, EveryCutAndReplyPlaceGivesTheSameCommands) {
  struct Command {
    std::string bytes;
    std::string text;
    std::string reply;
  };
  const std::vector<Command> pipeline = {
      {Cmd({"SET", "k1", "v1"}), "SET k1 v1", "+OK\r\n"},
      {Cmd({"SET", "doc", CommandText(60)}), "", "+OK\r\n"},
      {Cmd({"GET", "k1"}), "GET k1", "$2\r\nv1\r\n"},
      {Cmd({"MSET", "a", "1", "b", "2"}), "MSET a 1 b 2", "+OK\r\n"},
      {Cmd({"INCR", "counter"}), "INCR counter", ":1\r\n"},
  };
  std::string stream;
  std::vector<std::string> want;
  std::vector<size_t> ends;
  for (const Command& c : pipeline) {
    stream += c.bytes;
    ends.push_back(stream.size());
    want.push_back(c.text.empty()
                       ? std::string(core::digest::redis::TrimSpace("SET doc " + CommandText(60)))
                       : c.text);
  }
  enum Place { kNone, kBetween, kBehind, kBehindAckingThePart };
  for (Mode mode : kModes) {
    for (Place place : {kNone, kBetween, kBehind, kBehindAckingThePart}) {
      std::vector<std::vector<TcpPacket>> convs;
      for (size_t cut = 1; cut < stream.size(); ++cut) {
        std::string first, rest;
        for (size_t k = 0; k < pipeline.size(); ++k) {
          (ends[k] <= cut && place != kNone ? first : rest) += pipeline[k].reply;
        }
        Conversation talk({"127.0.0.1", 40000}, {"127.0.0.1", 6379});
        talk.Handshake().Request(stream.substr(0, cut));
        const uint32_t partEnd = talk.NextSeq(Side::kClient);
        if (place == kBetween && !first.empty()) talk.Reply(first);
        talk.Request(stream.substr(cut));
        const size_t firstReply = talk.Segments().size();
        if (place != kBetween && !first.empty()) talk.Reply(first);
        talk.Reply(rest);
        convs.push_back(talk.Packets());
        if (place == kBehindAckingThePart && !first.empty()) {
          convs.back()[firstReply].AckSeq = partEnd;
        }
      }
      const std::vector<std::vector<Event>> got = ThroughAll(mode, convs);
      for (size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(Texts(got[k]), want)
            << Name(mode) << ", replies at place " << place << ", cut at " << k + 1;
      }
    }
  }
}

// A pipeline in segments of any size, one byte included, where a command
// spans many more segments than "stream-length-limit": every command once.
TEST_F(StreamTest, SegmentsOfAnySize) {
  std::string stream;
  std::vector<std::string> want;
  for (int k = 0; k < 5; ++k) {
    const std::string v = CommandText(900 + 700 * k);
    stream += Cmd({"SET", "doc" + std::to_string(k), v});
    want.push_back(
        std::string(core::digest::redis::TrimSpace("SET doc" + std::to_string(k) + " " + v)));
  }
  for (Mode mode : kModes) {
    std::vector<std::vector<TcpPacket>> convs;
    const std::vector<size_t> sizes = {1, 2, 7, 536, 1460, 65483};
    for (size_t mss : sizes) {
      Conversation talk({"127.0.0.1", 40000}, {"127.0.0.1", 6379});
      talk.Handshake().Request(stream, mss).Reply("+OK\r\n+OK\r\n+OK\r\n+OK\r\n+OK\r\n");
      convs.push_back(talk.Packets());
    }
    const std::vector<std::vector<Event>> got = ThroughAll(mode, convs);
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(Texts(got[k]), want) << Name(mode) << ", segments of " << sizes[k] << " bytes";
    }
  }
}

// A pipeline far longer than the connection's bound whose replies wait
// until it has all arrived (the server's replies are held back by a client
// that writes before it reads): every command is read as its segments come,
// none is held until a reply.
TEST_F(StreamTest, APipelineLongerThanTheBoundBeforeAnyReply) {
  std::string stream;
  std::string replies;
  constexpr int kCount = 150000;
  for (int k = 0; k < kCount; ++k) {
    stream += Cmd({"SET", "key:" + std::to_string(k), "v" + std::to_string(k)});
    replies += "+OK\r\n";
  }
  ASSERT_GT(stream.size(), static_cast<size_t>(sn::ConnBufferLimit.load()));
  for (Mode mode : kModes) {
    SCOPED_TRACE(Name(mode));
    const uint64_t drops = sn::BufferOverloads.load();
    Conversation talk({"127.0.0.1", 40000}, {"127.0.0.1", 6379});
    talk.Handshake().Request(stream, 54784).Reply(replies, 65483);
    const std::vector<Event> got = Through(mode, talk.Packets(), kCount);
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
    EXPECT_EQ(got.front().text, "SET key:0 v0");
    EXPECT_EQ(got.back().text, "SET key:149999 v149999");
    EXPECT_EQ(sn::BufferOverloads.load(), drops);
  }
}

// One command of megabytes (a bulk MSET), in segments of a real network or
// of loopback, with the reply to a command before it going by while it
// arrives: it is counted once, with the same text however it came (in
// loopback's segments the 300 KB one is readable whole before it is long
// enough to be read as it arrives), and it is read as it arrives: never
// held whole, so never decoded again from its start as each segment comes.
// A shorter one is held whole and keeps every word.
TEST_F(StreamTest, ACommandOfMegabytesIsReadAsItArrives) {
  std::vector<std::string_view> words = {"MSET"};
  std::vector<std::string> store;
  for (int k = 0; k < 60000; ++k) {
    store.push_back("clients:key:" + std::to_string(k));
    store.push_back("value:" + std::to_string(k));
  }
  for (const std::string& w : store) words.push_back(w);
  auto cmd = [](std::span<const std::string_view> ws) {
    std::string out = "*" + std::to_string(ws.size()) + "\r\n";
    for (std::string_view w : ws) {
      out += "$" + std::to_string(w.size()) + "\r\n";
      out += w;
      out += "\r\n";
    }
    return out;
  };
  auto join = [](std::span<const std::string_view> ws) {
    std::string out;
    for (std::string_view w : ws) out += (out.empty() ? "" : " ") + std::string(w);
    return out;
  };
  const std::string bulk = cmd(words);
  ASSERT_GT(bulk.size(), size_t{2} << 20);
  // Held whole: 4 000 pairs (about 130 KB).
  const std::string held = cmd(std::span(words).first(8001));
  // A long one keeps the command and its first 1023 arguments; one whose
  // words pass their room keeps each later long word as its head and length.
  const std::string big(100000, 'v');
  const std::string bigs = Cmd({"MSET", "a", big, "b", big, "c", big});
  const std::string cut = std::string(32, 'v') + "...[100000 bytes]";
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"2 MB of short words", bulk, join(std::span(words).first(1024))},
      {"130 KB, held whole", held, join(std::span(words).first(8001))},
      {"300 KB of long words", bigs, "MSET a " + cut + " b " + cut + " c " + cut},
  };
  for (const Case& c : cases) {
    const std::string stream = Cmd({"GET", "before"}) + c.bytes + Cmd({"GET", "after"});
    for (Mode mode : kModes) {
      std::vector<std::vector<TcpPacket>> convs;
      const std::vector<size_t> sizes = {1448, 65483};
      for (size_t mss : sizes) {
        Conversation talk({"127.0.0.1", 40000}, {"127.0.0.1", 6379});
        const size_t first = std::min(stream.size(), mss * 2);
        talk.Handshake().Request(stream.substr(0, first), mss);
        talk.Reply("$-1\r\n");
        talk.Request(stream.substr(first), mss).Reply("+OK\r\n$-1\r\n");
        convs.push_back(talk.Packets());
      }
      const std::vector<std::vector<Event>> got = ThroughAll(mode, convs);
      for (size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE(std::string(c.name) + ", " + Name(mode) + ", segments of " +
                     std::to_string(sizes[k]));
        ASSERT_EQ(got[k].size(), 3u);
        EXPECT_EQ(got[k][0].text, "GET before");
        EXPECT_TRUE(got[k][1].text == c.text)
            << got[k][1].text.substr(0, 80) << " (" << got[k][1].text.size() << " bytes)";
        EXPECT_EQ(got[k][1].verb, "mset");
        EXPECT_EQ(got[k][2].text, "GET after");
        if (sizes[k] == 65483) {
          // A reply went by while it arrived: it runs from its own first
          // segment to the reply after its last byte (over 1 s in the small
          // segments, which records 1 us).
          EXPECT_EQ(got[k][1].timestamp, got[k][0].timestamp);
          EXPECT_EQ(got[k][1].timestamp + got[k][1].duration,
                    got[k][2].timestamp + got[k][2].duration);
        }
      }
    }
  }
  // What the connection holds while the 2 MB arrive.
  auto handler = std::make_unique<RedisConnectionState>(
      runtime::MakeTicketChan<query::QueryEventPtr>(16));
  handler->OnClear();
  sn::tcpConnection conn(1, std::move(handler));
  Conversation talk({"127.0.0.1", 40000}, {"127.0.0.1", 6379});
  talk.Handshake().Request(bulk, 1448);
  int64_t most = 0;
  for (const TcpPacket& p : talk.Packets()) {
    if (p.Payload.empty() && (p.Flags & pcap::pkt::kFlagSYN) == 0) continue;
    conn.pushPacket(p);
    most = std::max(most, conn.heldBytes());
  }
  // Its first 256 KiB wait to show it is long, no more.
  EXPECT_LT(most, int64_t{512} << 10);
  conn.close();
}

// A value too long to hold, passed over as it arrives, with a reply to the
// commands before it going by while it does: the cuts that matter.
TEST_F(StreamTest, ReplyWhileALongValueIsPassedOver) {
  const std::string big(200000, 'v');
  const std::string head = Cmd({"GET", "a"});
  const std::string stream = head + Cmd({"SET", "big", big}) + Cmd({"GET", "b"});
  const std::string bigText = "SET big " + std::string(32, 'v') + "...[200000 bytes]";
  for (Mode mode : kModes) {
    for (size_t cut : {head.size() + 3, head.size() + 30, head.size() + 100000, stream.size() - 25,
                       stream.size() - 17, stream.size() - 3}) {
      SCOPED_TRACE(std::string(Name(mode)) + " cut at " + std::to_string(cut));
      Conversation talk({"127.0.0.1", 40000}, {"127.0.0.1", 6379});
      talk.Handshake().Request(stream.substr(0, cut), 65483);
      talk.Reply("$-1\r\n");
      talk.Request(stream.substr(cut), 65483).Reply("+OK\r\n$-1\r\n");
      ASSERT_EQ(Texts(Through(mode, talk.Packets())),
                (std::vector<std::string>{"GET a", bigText, "GET b"}));
    }
  }
}

// Bytes lost in the middle of a value made of command text, or where a
// command starts, or before the first segment seen: some commands may be
// lost, none that the client did not send is reported. Out of step, a
// command is taken only where the next one starts right after it, and
// inline commands not at all: a value holding commands, each followed by
// other text, makes none. (Two commands back to back in a value whose
// header was lost would read as commands: nothing in the bytes tells them
// from the client's own.)
TEST_F(StreamTest, LostBytesNeverMakeUpCommands) {
  std::string inlineText;
  for (int k = 0; inlineText.size() < 20000; ++k) {
    inlineText += "FLUSHALL now\r\nDEL user:" + std::to_string(k) + "\r\n";
  }
  inlineText.resize(20000);
  const size_t get = Cmd({"GET", "k"}).size();
  // "*3\r\n$3\r\nSET\r\n$3\r\ndoc\r\n$20000\r\n", the value, its CR LF, GET k, GET j.
  const size_t valueEnd = 30 + 20000;
  enum Doc { kPairs, kSingles, kInline };  // the value's text: commands in twos, ones, inline
  struct Case {
    const char* name;
    Doc doc;
    size_t lostFrom, lostTo;  // stream bytes never captured
    bool syn;                 // the connection is seen from its SYN
    bool set, getK, getJ;     // the commands counted
  };
  const std::vector<Case> cases = {
      // The value's length is known: the command is counted, the next read.
      {"inside the value", kPairs, 3000, 4460, true, true, true, true},
      {"inside the value, to its last byte", kPairs, 4000, valueEnd, true, true, true, true},
      {"the value's end with its CR LF", kPairs, 4000, valueEnd + 2, true, true, true, true},
      // Out of step after the gap: the last command has none after it to
      // show it is one.
      {"the value's end and the next command", kPairs, 4000, valueEnd + 2 + get - 2, true, true,
       false, false},
      // Lost where the command starts: it is lost, nothing is made up.
      {"the command's header", kSingles, 0, 1460, true, false, true, true},
      {"the command's header, inline text", kInline, 0, 1460, true, false, true, true},
      {"a connection taken up inside the value", kSingles, 0, 7300, false, false, true, true},
      {"a connection taken up inside inline text", kInline, 0, 7300, false, false, true, true},
  };
  for (Mode mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(mode)) + " " + c.name);
      const std::string doc = c.doc == kInline ? inlineText : CommandText(20000, c.doc == kPairs);
      const std::string stream = Cmd({"SET", "doc", doc}) + Cmd({"GET", "k"}) + Cmd({"GET", "j"});
      ASSERT_EQ(stream.size(), valueEnd + 2 + 2 * get);  // the offsets above
      Conversation talk({"127.0.0.1", 40000}, {"127.0.0.1", 6379});
      talk.Handshake().Request(stream, 1460).Reply("+OK\r\n$-1\r\n$-1\r\n");
      const uint32_t isn = talk.Segments()[0].tcp.seq + 1;
      std::vector<TcpPacket> pkts;
      for (TcpPacket& p : talk.Packets()) {
        if (!c.syn && (p.Flags & pcap::pkt::kFlagSYN) != 0) continue;
        if (p.IsRequest && !p.Payload.empty()) {
          const size_t from = p.Seq - isn;
          const size_t to = from + p.Payload.size();
          if (from >= c.lostFrom && to <= c.lostTo) continue;
          if (from < c.lostTo && to > c.lostFrom) {
            // The captured side of a segment the loss cuts.
            const size_t keepFrom = from < c.lostFrom ? from : c.lostTo;
            const size_t keepTo = from < c.lostFrom ? c.lostFrom : to;
            p.Payload = p.Payload.substr(keepFrom - from, keepTo - keepFrom);
            p.Seq = isn + static_cast<uint32_t>(keepFrom);
          }
        }
        pkts.push_back(p);
      }
      std::vector<std::string> want;
      if (c.set) want.push_back("SET doc " + doc.substr(0, 32) + "...[20000 bytes]");
      if (c.getK) want.push_back("GET k");
      if (c.getJ) want.push_back("GET j");
      const std::vector<Event> got = Through(mode, pkts);
      for (const Event& e : got) EXPECT_TRUE(e.verb == "set" || e.verb == "get") << e.text;
      EXPECT_EQ(Texts(got), want);
    }
  }
}

// Out of step, a command alone in its segment is taken once the next one
// shows it is one, and is timed to the reply that went by while it waited:
// a request-response client taken up in the middle loses nothing.
TEST_F(StreamTest, ATakenUpConnectionIsReadFromItsNextCommand) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(Name(mode));
    Conversation talk({"127.0.0.1", 40000}, {"127.0.0.1", 6379});
    talk.Request(Cmd({"GET", "a"})).Wait(1ms).Reply("$-1\r\n");       // 0, 2 ms
    talk.Request(Cmd({"GET", "b"})).Wait(1ms).Reply("$-1\r\n");       // 3, 5 ms
    talk.Request(Cmd({"SET", "c", "1"})).Wait(1ms).Reply("+OK\r\n");  // 6, 8 ms
    const std::vector<Event> got = Through(mode, talk.Packets());
    ASSERT_EQ(Texts(got), (std::vector<std::string>{"GET a", "GET b", "SET c 1"}));
    for (const Event& e : got) EXPECT_EQ(e.duration, 2ms) << e.text;
  }
}

}  // namespace
}  // namespace qm::proto::redis::stream_test
