#include "proto/redis/conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/digest/redis/digest.h"
#include "core/digest/redis/words.h"
#include "core/ident/ident.h"
#include "log/log.h"
#include "proto/tcp/sniffer/reassembly/reassembly.h"
#include "runtime/clock.h"
#include "testing/frames/frames.h"
#include "testing/needs/needs.h"
#include "testing/redisserver/redisserver.h"

namespace qm::proto::redis {
namespace {

using namespace std::chrono_literals;
namespace dr = core::digest::redis;
using query::QueryEventPtr;
using tcp::sniffer::DecoderDone;
using tcp::sniffer::DecoderNeedMore;
using tcp::sniffer::tcpStream;

const PacketTime T0 = PacketTime(std::chrono::seconds(1700000000));

// RESP array of bulk strings.
std::string Cmd(std::initializer_list<std::string_view> words) {
  return qm::testing::redisserver::Command(words);
}

// One client's request stream, as the reassembly buffers it: segments from
// 127.0.0.1:port, each continuing the one before.
class Client {
 public:
  explicit Client(uint16_t port = 40000) : port_(port) {}
  Client& Add(std::string bytes) {
    const std::string& b = bytes_.emplace_back(std::move(bytes));
    pcap::pkt::TcpPacket p;
    p.IsIPv4 = true;
    p.SrcAddr0 = 0x0100007F;  // 127.0.0.1
    p.DstAddr0 = 0x0100007F;
    p.Source = port_;
    p.Dest = 6379;
    p.AckSeq = 5000;
    p.Seq = seq_;
    p.Payload = b;
    p.IsRequest = true;
    seq_ += static_cast<uint32_t>(b.size());
    s_.packets.push_back(p);
    return *this;
  }
  DecoderResponse Request(RedisConnectionState& h, PacketTime t) {
    TcpReader r(s_);
    return h.OnRequest(t, &r);
  }
  tcpStream& stream() { return s_; }

 private:
  uint16_t port_;
  uint32_t seq_ = 1000;
  std::deque<std::string> bytes_;
  tcpStream s_;
};

// Hands segments to a connection as the sniffer does: FIN or RST closes it,
// segments without payload or SYN are not reassembled.
void Feed(tcp::sniffer::tcpConnection& conn, const std::vector<pcap::pkt::TcpPacket>& pkts) {
  for (const auto& p : pkts) {
    if (p.Flags & (pcap::pkt::kFlagFIN | pcap::pkt::kFlagRST)) {
      conn.close();
      return;
    }
    if (p.Payload.empty() && !(p.Flags & pcap::pkt::kFlagSYN)) continue;
    conn.pushPacket(p);
  }
  conn.close();
}

// Debug lines of one scope.
class DebugLog {
 public:
  DebugLog() : prev_(log::GetLevel()), out_(mem_) { log::SetLevel(log::kDebug); }
  ~DebugLog() { log::SetLevel(prev_); }
  std::vector<std::string> Lines() const { return mem_->Lines(); }
  std::string Text() const { return mem_->Text(); }

 private:
  log::LogLevel prev_;
  std::shared_ptr<log::MemoryWriter> mem_ = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput out_;
};

class ConnTest : public ::testing::Test {
 protected:
  ConnTest() { h.OnClear(); }

  std::vector<QueryEventPtr> Drain() {
    std::vector<QueryEventPtr> out;
    while (auto e = events->TryRecv()) out.push_back(std::move(*e));
    return out;
  }
  // The one event of `bytes` sent as one request segment, or null.
  QueryEventPtr One(const std::string& bytes) {
    Client c;
    c.Add(bytes).Request(h, T0);
    h.OnResponse(T0 + 1ms, nullptr);
    auto got = Drain();
    EXPECT_LE(got.size(), 1u) << bytes;
    return got.empty() ? nullptr : got[0];
  }

  std::shared_ptr<QueryEventChan> events = runtime::MakeTicketChan<QueryEventPtr>(1024);
  RedisConnectionState h{events};
};

TEST_F(ConnTest, PipelinedCommandsWaitForTheReplyAndShareTheRequestTime) {
  Client c;
  c.Add(Cmd({"GET", "user:1234"}) + Cmd({"SET", "k", "v"}));
  EXPECT_EQ(c.Request(h, T0), DecoderDone);
  EXPECT_EQ(h.State(), ST_REQ_PROCESSED);
  EXPECT_TRUE(c.stream().packets.empty());
  EXPECT_EQ(h.PendingEvents(), 2u);
  EXPECT_TRUE(Drain().empty());

  EXPECT_EQ(h.OnResponse(T0 + 500ms, nullptr), DecoderDone);
  auto got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Verb(), "get");
  EXPECT_EQ(got[0]->Digest(), "get user:?");
  EXPECT_EQ(got[0]->QueryID(), core::ident::IDFromString("get user:?"));
  EXPECT_EQ(got[0]->Text(), "GET user:1234");
  EXPECT_EQ(got[1]->Verb(), "set");
  EXPECT_EQ(got[1]->Text(), "SET k v");
  EXPECT_EQ(got[1]->QueryID(), core::ident::IDFromString(got[1]->Digest()));
  for (const auto& e : got) {
    EXPECT_EQ(e->Action(), "query");
    EXPECT_EQ(e->Origin(), "127.0.0.1:40000");
    EXPECT_EQ(e->Timestamp(), T0);
    EXPECT_EQ(e->Duration(), 500ms);
    EXPECT_FALSE(e->TextIsEmpty());
    EXPECT_EQ(e->TextEmptyReason(), "");
    EXPECT_FALSE(e->IsBlacklisted());
    EXPECT_FALSE(e->DigestIsTruncated());
    EXPECT_TRUE(e->Tags().empty());
    EXPECT_EQ(e->User(), "");
    EXPECT_EQ(e->AffectedRows(), 0u);
  }
  EXPECT_EQ(h.OnResponse(T0 + 600ms, nullptr), DecoderDone);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(ConnTest, CommandSplitAcrossCallsIsTimedFromTheCallThatCompletesIt) {
  const std::string get = Cmd({"GET", "abc"});
  Client c;
  c.Add("PING\r\n" + get.substr(0, 10));
  EXPECT_EQ(c.Request(h, T0), DecoderNeedMore);
  EXPECT_EQ(h.State(), ST_REQ_PROCESSING);
  EXPECT_EQ(h.StartingOffset(), (Offset{0, 6}));
  EXPECT_EQ(h.PendingEvents(), 1u);

  // The reassembly appends the rest and offers everything again.
  c.Add(get.substr(10, 5));
  EXPECT_EQ(c.Request(h, T0 + 5ms), DecoderNeedMore);
  c.Add(get.substr(15));
  EXPECT_EQ(c.Request(h, T0 + 9ms), DecoderDone);
  h.OnResponse(T0 + 10ms, nullptr);
  auto got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Verb(), "ping");
  EXPECT_EQ(got[0]->Timestamp(), T0);
  EXPECT_EQ(got[1]->Text(), "GET abc");
  EXPECT_EQ(got[1]->Timestamp(), T0 + 9ms);
  EXPECT_EQ(got[1]->Duration(), 1ms);
}

TEST_F(ConnTest, ConsumedSegmentsAreTrimmedBeforeAnIncompleteMessage) {
  Client c;
  c.Add("PING\r\n").Add("PING\r\n*1\r\n$4\r\nPI");
  EXPECT_EQ(c.Request(h, T0), DecoderNeedMore);
  ASSERT_EQ(c.stream().packets.size(), 1u);
  EXPECT_EQ(h.StartingOffset(), (Offset{0, 6}));
  c.Add("NG\r\n");
  EXPECT_EQ(c.Request(h, T0 + 1ms), DecoderDone);
  h.OnResponse(T0 + 2ms, nullptr);
  EXPECT_EQ(Drain().size(), 3u);
}

TEST_F(ConnTest, DurationsOutsideOneMicrosecondToOneSecondAreOneMicrosecond) {
  struct Case {
    runtime::Duration reply;
    runtime::Duration want;
  };
  const std::vector<Case> cases = {
      {500ms, 500ms},  {2s, 1000ns},     {1s, 1000ns},   {999999999ns, 999999999ns},
      {999ns, 1000ns}, {1000ns, 1000ns}, {-1ms, 1000ns},
  };
  for (const Case& k : cases) {
    Client c;
    c.Add("PING\r\n").Request(h, T0);
    h.OnResponse(T0 + k.reply, nullptr);
    auto got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->Duration(), k.want) << k.reply.count();
  }
}

TEST_F(ConnTest, ResetSendsPendingEventsTimedToTheLastOne) {
  Client a, b;
  a.Add("PING\r\n").Request(h, T0);
  b.Add("PING\r\n").Request(h, T0 + 3ms);
  h.OnReset();
  EXPECT_EQ(h.State(), ST_RESET);
  auto got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Duration(), 3ms);
  EXPECT_EQ(got[1]->Duration(), 1000ns);

  // A request call without a reader flushes with its own time.
  Client d;
  d.Add("PING\r\n").Request(h, T0 + 10ms);
  EXPECT_EQ(h.OnRequest(T0 + 12ms, nullptr), DecoderDone);
  got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Duration(), 2ms);
}

// Undecodable data: the call answers DecoderDone, the buffered data is
// dropped by the handler itself, the commands before it stay made, and the
// next data decodes from its start.
TEST_F(ConnTest, CorruptRequestDropsTheBufferedData) {
  const std::vector<std::string> bad = {
      ":1\r\n", "-ERR x\r\n", "%\r\n", "*1\r\n:1\r\n", "*2\r\n-E\r\n$1\r\na\r\n", "$-1\r\n",
  };
  for (const std::string& b : bad) {
    SCOPED_TRACE(b);
    h.OnClear();  // a connection seen from its start
    Client c;
    c.Add("PING\r\n" + b + "PING\r\n").Add("PING\r\n");
    EXPECT_EQ(c.Request(h, T0), DecoderDone);
    EXPECT_EQ(h.State(), ST_CORRUPTED);
    EXPECT_EQ(h.StartingOffset(), Offset{});
    EXPECT_TRUE(c.stream().packets.empty());
    EXPECT_EQ(h.PendingEvents(), 1u);

    // Out of step, a command is read where the next one shows it is one.
    Client next(40001);
    next.Add(Cmd({"GET", "k"}) + Cmd({"GET", "j"}));
    EXPECT_EQ(next.Request(h, T0 + 1ms), DecoderDone);
    EXPECT_EQ(h.State(), ST_REQ_PROCESSED);
    h.OnResponse(T0 + 2ms, nullptr);
    auto got = Drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1]->Text(), "GET k");
    EXPECT_EQ(got[2]->Text(), "GET j");
  }
}

// Through the reassembly: a flush that cannot make progress keeps what it
// offered, so data offered twice must not report its commands twice.
TEST_F(ConnTest, CorruptDataOfferedAgainByAFlushIsNotReportedTwice) {
  auto handler = std::make_unique<RedisConnectionState>(events);
  handler->OnClear();
  tcp::sniffer::tcpConnection conn(1, std::move(handler));
  qm::testing::frames::Conversation talk({"127.0.0.1", 40000}, {"127.0.0.1", 6379});
  talk.Handshake().Request("PING\r\n*2\r\n").Request(":x\r\n");
  const auto pkts = talk.Packets();
  ASSERT_EQ(pkts.size(), 5u);
  conn.pushPacket(pkts[0]);  // the stream seen from its start
  conn.pushPacket(pkts[1]);
  conn.pushPacket(pkts[3]);  // PING made, the array waits
  conn.pushPacket(pkts[4]);  // buffered behind it, no handler call
  conn.sendPartialPayload(true, false, true);
  conn.sendPartialPayload(true, false, true);
  conn.close();
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Verb(), "ping");
}

TEST_F(ConnTest, UnknownCommandsMakeNoEventAndDoNotStopDecoding) {
  DebugLog dl;
  Client c;
  c.Add("FOO x\r\n" + Cmd({"GET", "k"}) + "BAR\r\n" + Cmd({"BAZ"}) + Cmd({}) + "PING\r\n");
  EXPECT_EQ(c.Request(h, T0), DecoderDone);
  h.OnResponse(T0 + 1ms, nullptr);
  auto got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Verb(), "get");
  EXPECT_EQ(got[1]->Verb(), "ping");
  // An unknown command is logged only right after a command that made an
  // event: BAR is, FOO (first) and BAZ (after BAR) are not.
  const std::string text = dl.Text();
  EXPECT_NE(text.find("{127.0.0.1:40000} Request[2/1] [UNKVERB:BAR] {msg:4 payload:BAR}"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("UNKVERB:FOO"), std::string::npos);
  EXPECT_EQ(text.find("UNKVERB:BAZ"), std::string::npos);
}

// "[i/step]": the message is step 1, each element 0 taken from an array one
// more, whatever that element turns out to be.
TEST_F(ConnTest, DecodingDebugLinesCountEachElementZero) {
  struct Case {
    std::string in;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"PING\r\n:1\r\n", "{127.0.0.1:40000} Request[1/1] CORRUPT PACKET [5]"},
      {"*2\r\n-E\r\n$1\r\na\r\n", "{127.0.0.1:40000} Request[0/2] CORRUPT PACKET [7]"},
      {"*1\r\n*1\r\n:1\r\n", "{127.0.0.1:40000} Request[0/3] CORRUPT PACKET [5]"},
      {"*2\r\n*1\r\n$4\r\nPING\r\n$1\r\nx\r\n", "{127.0.0.1:40000} Request[0/2] [arraylen:1]"},
      {"PING\r\n" + Cmd({"BAZ", "x"}), "{127.0.0.1:40000} Request[1/2] [UNKVERB:BAZ]"},
      {"PING\r\n*1\r\n*1\r\n$3\r\nQUX\r\n", "{127.0.0.1:40000} Request[1/3] [UNKVERB:QUX]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    h.OnClear();
    DebugLog dl;
    Client c;
    c.Add(k.in).Request(h, T0);
    h.OnClear();
    Drain();
    bool found = false;
    for (const std::string& l : dl.Lines()) found = found || l.ends_with(k.line);
    EXPECT_TRUE(found) << dl.Text();
  }
}

TEST_F(ConnTest, ShapesOfCommands) {
  struct Case {
    std::string in;
    std::string text;  // empty: no event
  };
  const std::vector<Case> cases = {
      {"GET k\r\n", "GET k"},
      {"+PING\r\n", "PING"},
      {"$4\r\nPING\r\n", "PING"},
      {"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n:5\r\n", "SET k 5"},
      {"*2\r\n$3\r\nGET\r\n*1\r\n$1\r\na\r\n", "GET ?"},
      // An array as element 0 is the command; the outer arguments are lost.
      {"*2\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n$1\r\nx\r\n", "GET k"},
      {"*1\r\n*0\r\n", ""},
      {"*0\r\n", ""},
      {"\r\n", ""},
      {"*3\r\n\r\n$4\r\nECHO\r\n$2\r\nhi\r\n", "ECHO hi"},
  };
  for (const Case& k : cases) {
    QueryEventPtr e = One(k.in);
    if (k.text.empty()) {
      EXPECT_EQ(e, nullptr) << k.in;
    } else {
      ASSERT_NE(e, nullptr) << k.in;
      EXPECT_EQ(e->Text(), k.text);
    }
  }
  // An inline line and the same command as an array digest alike.
  QueryEventPtr inlined = One("SET cart:991 payload EX 60\r\n");
  QueryEventPtr array = One(Cmd({"SET", "cart:991", "payload", "EX", "60"}));
  ASSERT_NE(inlined, nullptr);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(inlined->Digest(), "set cart:? ? ex ?");
  EXPECT_EQ(array->Digest(), inlined->Digest());
  EXPECT_EQ(array->QueryID(), inlined->QueryID());
}

// The record writes most sample texts itself, straight from the words;
// whatever road a text takes, it is the sample text of its words: trimmed
// at both ends, kept inside, long or short, with the digest beside it.
TEST_F(ConnTest, RecordTextIsTheSampleText) {
  const std::string longValue(300, 'x');
  const std::vector<std::vector<std::string_view>> commands = {
      {"SET", "k", "v"},
      {"SET", "k", "v "},
      {"SET", "k", ""},
      {"SET", "k", "v\xc2\xa0"},
      {" GET", "k"},
      {"GET", "\xc2\xa0k"},
      {"GET", "\xc3\xa9"},
      {"GET", "a  b"},
      {"PING"},
      {"ECHO", longValue},
      {"MSET", "k1", "v1", "k2", "v2", "k3", "v3", "k4", "v4", "k5", "v5"},
  };
  for (const auto& w : commands) {
    std::string bytes = "*" + std::to_string(w.size()) + "\r\n";
    for (std::string_view x : w)
      bytes += "$" + std::to_string(x.size()) + "\r\n" + std::string(x) + "\r\n";
    QueryEventPtr e = One(bytes);
    ASSERT_NE(e, nullptr) << bytes;
    const std::span<const std::string_view> args = std::span(w).subspan(1);
    EXPECT_EQ(e->Text(), dr::SampleText(w[0], args)) << bytes;
    EXPECT_EQ(e->Digest(), dr::Digest(w[0], args).second) << bytes;
  }
}

TEST_F(ConnTest, SamplingSwitchedOff) {
  SamplingEnabled = false;
  QueryEventPtr off = One(Cmd({"GET", "user:1"}));
  SamplingEnabled = true;
  QueryEventPtr on = One(Cmd({"GET", "user:1"}));
  ASSERT_NE(off, nullptr);
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(off->Text(), "");
  EXPECT_TRUE(off->TextIsEmpty());
  EXPECT_EQ(off->TextEmptyReason(), "sampling-disabled");
  EXPECT_EQ(off->Digest(), on->Digest());
  EXPECT_EQ(off->QueryID(), on->QueryID());
  EXPECT_EQ(on->Text(), "GET user:1");
}

// Credentials never leave in clear: not in the sample text, not in the
// digest, not in any debug line.
TEST_F(ConnTest, CredentialsAreMasked) {
  struct Case {
    std::string in;
    std::string text;  // the sample text; empty: no event
  };
  const std::vector<Case> cases = {
      {Cmd({"AUTH", "s3cret"}), "AUTH ?"},
      {Cmd({"auth", "bob", "s3cret"}), "auth ? ?"},
      {"AUTH s3cret\r\n", "AUTH ?"},
      {Cmd({"CONFIG", "SET", "requirepass", "s3cret"}), "CONFIG SET requirepass ?"},
      {Cmd({"config", "Set", "masterauth", "s3cret"}), "config Set masterauth ?"},
      {"CONFIG SET requirepass s3cret\r\n", "CONFIG SET requirepass ?"},
      {Cmd({"MIGRATE", "h", "6379", "k", "0", "100", "AUTH", "s3cret"}),
       "MIGRATE h 6379 k 0 100 AUTH ?"},
      {Cmd({"MIGRATE", "h", "6379", "k", "0", "100", "AUTH2", "bob", "s3cret"}),
       "MIGRATE h 6379 k 0 100 AUTH2 ? ?"},
      {Cmd({"HELLO", "3", "AUTH", "bob", "s3cret"}), ""},
      {"HELLO 3 AUTH bob s3cret\r\n", ""},
      {Cmd({"ACL", "SETUSER", "alice", "on", ">s3cret", "#5e3c"}), ""},
      {"acl setuser alice on >s3cret\r\n", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    DebugLog dl;
    Client c;
    // The PING first makes the debug line of an unknown command appear.
    c.Add("PING\r\n" + k.in).Request(h, T0);
    h.OnResponse(T0 + 1ms, nullptr);
    auto got = Drain();
    ASSERT_EQ(got.size(), k.text.empty() ? 1u : 2u);
    if (!k.text.empty()) {
      EXPECT_EQ(got[1]->Text(), k.text);
      EXPECT_EQ(got[1]->Digest().find("s3cret"), std::string::npos) << got[1]->Digest();
      EXPECT_EQ(got[1]->Digest().find("bob"), std::string::npos) << got[1]->Digest();
    }
    EXPECT_EQ(dl.Text().find("s3cret"), std::string::npos) << dl.Text();
    EXPECT_EQ(dl.Text().find("bob"), std::string::npos) << dl.Text();
  }
  // Other commands keep every argument.
  QueryEventPtr get = One(Cmd({"GET", "s3cret"}));
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->Text(), "GET s3cret");
}

// Inline commands are cut as the server cuts them: what it runs is what is
// counted, and its credentials are masked in every output.
TEST_F(ConnTest, InlineCommandsAsTheServerRunsThem) {
  struct Case {
    std::string in;
    std::vector<std::string> texts;
  };
  const std::string mig = "MIGRATE h 6379 k 0 100 ";
  const std::vector<Case> cases = {
      {"CONFIG SET\trequirepass S3cr3t\r\n", {"CONFIG SET requirepass ?"}},
      {"CONFIG \"SET\" requirepass S3cr3t\r\n", {"CONFIG SET requirepass ?"}},
      {"CONFIG SET requirepass 'S3cr3t'\r\n", {"CONFIG SET requirepass ?"}},
      {mig + "\"AUTH\" S3cr3t\r\n", {mig + "AUTH ?"}},
      {mig + "AUTH\tS3cr3t\r\n", {mig + "AUTH ?"}},
      {"GET a\nAUTH S3cr3t\r\n", {"GET a", "AUTH ?"}},
      {"GET a\nCONFIG SET requirepass S3cr3t\r\n", {"GET a", "CONFIG SET requirepass ?"}},
      {"PING \nAUTH bob S3cr3t\r\n", {"PING", "AUTH ? ?"}},
      {"ECHO x\n" + mig + "AUTH S3cr3t\r\n", {"ECHO x", mig + "AUTH ?"}},
      {"  ping  \r\n", {"ping"}},
      {"PING\n", {"PING"}},
      {"INCR\tcounter\r\n", {"INCR counter"}},
      {"\n\r\nPING\n\n", {"PING"}},
      {"SET k \"a b\"\r\n", {"SET k a b"}},
      // Refused or empty lines run nothing, and decoding goes on.
      {"SET k \"S3cr3t\r\nPING\r\n", {"PING"}},
      {"   \r\nPING\r\n", {"PING"}},
      {"\"GET k\" x\r\n", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    DebugLog dl;
    Client c;
    c.Add(k.in).Request(h, T0);
    h.OnResponse(T0 + 1ms, nullptr);
    std::vector<std::string> texts;
    for (const auto& e : Drain()) {
      texts.emplace_back(e->Text());
      EXPECT_EQ(e->Digest().find("S3cr3t"), std::string::npos) << e->Digest();
      EXPECT_EQ(e->Digest().find("bob"), std::string::npos) << e->Digest();
    }
    EXPECT_EQ(texts, k.texts);
    EXPECT_EQ(dl.Text().find("S3cr3t"), std::string::npos) << dl.Text();
    EXPECT_EQ(dl.Text().find("bob"), std::string::npos) << dl.Text();
  }
  // An inline line digests like the same words sent as an array (on a new
  // connection: after the undecodable line above, inline lines are no
  // longer read).
  h.OnClear();
  QueryEventPtr inlined = One("SET \"cart:991\" payload\tEX 60\r\n");
  QueryEventPtr array = One(Cmd({"SET", "cart:991", "payload", "EX", "60"}));
  ASSERT_NE(inlined, nullptr);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(inlined->Digest(), array->Digest());
}

TEST_F(ConnTest, OriginIsLearnedOnceAndForgottenByClear) {
  Client a(40000);
  a.Add("PING\r\n").Request(h, T0);
  EXPECT_EQ(h.Origin(), "127.0.0.1:40000");
  h.OnReset();
  EXPECT_EQ(h.State(), ST_RESET);
  Client b(40001);
  b.Add("PING\r\n").Request(h, T0 + 1ms);
  EXPECT_EQ(h.Origin(), "127.0.0.1:40000");
  h.OnClear();
  EXPECT_EQ(h.State(), ST_INIT);
  EXPECT_EQ(h.Origin(), "");
  Client c(40002);
  c.Add("PING\r\n").Request(h, T0 + 2ms);
  EXPECT_EQ(h.Origin(), "127.0.0.1:40002");
  h.OnResponse(T0 + 3ms, nullptr);
  auto got = Drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1]->Origin(), "127.0.0.1:40000");
  EXPECT_EQ(got[2]->Origin(), "127.0.0.1:40002");
}

// A flush without a capture time stamps with the latest time the connection
// has seen, never the zero date.
TEST_F(ConnTest, FlushWithoutTimeTakesTheLatestTimeSeen) {
  const std::string get = Cmd({"GET", "k"});
  Client c;
  c.Add(get.substr(0, 7));
  EXPECT_EQ(c.Request(h, T0), DecoderNeedMore);
  c.Add(get.substr(7));
  EXPECT_EQ(c.Request(h, PacketTime{}), DecoderDone);
  h.OnResponse(T0 + 4ms, nullptr);
  Client d;
  d.Add("PING\r\n").Request(h, PacketTime{});
  h.OnReset();
  auto got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Timestamp(), T0);
  EXPECT_EQ(got[0]->Duration(), 4ms);
  EXPECT_EQ(got[1]->Timestamp(), T0 + 4ms);

  // A connection that has seen no time at all takes the clock's.
  runtime::FakeClock clock(T0 + 1h);
  runtime::ScopedClock use(clock);
  RedisConnectionState fresh(events);
  fresh.OnClear();
  Client e;
  e.Add("PING\r\n").Request(fresh, PacketTime{});
  fresh.OnReset();
  got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Timestamp(), T0 + 1h);
}

TEST_F(ConnTest, DebugLines) {
  DebugLog dl;
  Client c;
  c.Add(Cmd({"GET", "k"}) + "*1\r\n$4");
  c.Request(h, T0);
  c.Add("\r\nPING\r\n");
  c.Request(h, T0 + 1ms);
  h.OnResponse(T0 + 2ms, nullptr);
  h.OnClear();
  const std::vector<std::string> want = {
      "{} #### OnClear state 0 ST_INIT",
      "{127.0.0.1:40000} #### OnRequest state 0 ST_INIT INIT->RESET reader=true",
      "{127.0.0.1:40000} Request[0/1] OK PACKET [arraylen:2] "
      "{msg:6 payload:[{msg:4 payload:GET} {msg:4 payload:k}]}",
      "{127.0.0.1:40000} Request[1/1] EOF PACKET",
      "{127.0.0.1:40000} #### OnRequest state 2 ST_REQ_PROCESSING ofs={0 20} reader=true",
      "{127.0.0.1:40000} Request[0/1] OK PACKET [arraylen:1] "
      "{msg:6 payload:[{msg:4 payload:PING}]}",
      "{127.0.0.1:40000} Request consumed packets containing 1 msg",
      "{127.0.0.1:40000} #### OnResponse state 3 ST_REQ_PROCESSED ofs={0 0}",
      "{127.0.0.1:40000} #### OnClear state 3 ST_REQ_PROCESSED",
  };
  // The first OnClear ran before the log was captured.
  std::vector<std::string> lines = dl.Lines();
  ASSERT_EQ(lines.size(), want.size() - 1) << dl.Text();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with(want[i + 1])) << lines[i] << "\nwant: " << want[i + 1];
    EXPECT_NE(lines[i].find("DEBUG"), std::string::npos) << lines[i];
  }
}

// A whole conversation through the reassembly: handshake, single and
// pipelined commands, a 100 KB value in many segments, close.
TEST_F(ConnTest, ConversationThroughTheReassembly) {
  auto handler = std::make_unique<RedisConnectionState>(events);
  handler->OnClear();
  tcp::sniffer::tcpConnection conn(1, std::move(handler));
  qm::testing::frames::Conversation talk({"127.0.0.1", 40000}, {"127.0.0.1", 6379});
  const std::string big(100000, 'v');
  talk.Handshake()
      .Request(Cmd({"SET", "k", "v"}))
      .Reply("+OK\r\n")
      .Request(Cmd({"GET", "a"}) + Cmd({"GET", "b"}))
      .Reply("$-1\r\n$-1\r\n")
      .Request(Cmd({"SET", "big", big}), 1460)
      .Reply("+OK\r\n")
      .Close();
  Feed(conn, talk.Packets());
  auto got = Drain();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]->Text(), "SET k v");
  EXPECT_EQ(got[1]->Text(), "GET a");
  EXPECT_EQ(got[2]->Text(), "GET b");
  EXPECT_EQ(got[3]->Verb(), "set");
  EXPECT_EQ(got[3]->Text().size(), 8 + big.size());
  for (const auto& e : got) {
    EXPECT_EQ(e->Duration(), 1ms) << e->Text().substr(0, 20);
    EXPECT_EQ(e->Origin(), "127.0.0.1:40000");
  }
}

// Bulk values too long to hold are passed over as they arrive: the command
// is counted and timed with the value's head and length in its text, the
// buffer never holds more than a segment or two, and the commands around it
// are read in step (the value is made of what reads as commands).
TEST_F(ConnTest, ValuesTooLongToHoldArePassedOver) {
  auto value = [](size_t n) {
    std::string v;
    while (v.size() < n) v += "*1\r\n$4\r\nPING\r\n";
    v.resize(n);
    v.back() = 'v';  // no blank at the end, which the text would trim
    return v;
  };
  auto cut = [&](size_t n) {
    return value(40).substr(0, 32) + "...[" + std::to_string(n) + " bytes]";
  };
  const std::string v128k = value(131072);
  struct Case {
    const char* name;
    std::string request;
    std::string text;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"held whole up to 128 KiB", Cmd({"SET", "k", v128k}), "SET k " + v128k, "set k ?"},
      {"one byte more", Cmd({"SET", "k", value(131073)}), "SET k " + cut(131073), "set k ?"},
      {"200 KB", Cmd({"SET", "k", value(200000)}), "SET k " + cut(200000), "set k ?"},
      {"arguments after it", Cmd({"SET", "k", value(200000), "EX", "10"}),
       "SET k " + cut(200000) + " EX 10", "set k ? ex ?"},
      {"two in one command", Cmd({"MSET", "a", value(300000), "b", value(140000)}),
       "MSET a " + cut(300000) + " b " + cut(140000), ""},
      {"credentials stay masked", Cmd({"CONFIG", "SET", "requirepass", value(200000)}),
       "CONFIG SET requirepass ?", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = std::make_unique<RedisConnectionState>(events);
    handler->OnClear();
    tcp::sniffer::tcpConnection conn(1, std::move(handler));
    qm::testing::frames::Conversation talk({"127.0.0.1", 40000}, {"127.0.0.1", 6379});
    talk.Handshake()
        .Request(Cmd({"GET", "before"}) + c.request + Cmd({"GET", "after"}), 1460)
        .Wait(2ms)
        .Reply("$-1\r\n+OK\r\n$-1\r\n")
        .Request(Cmd({"GET", "next"}))
        .Reply("$-1\r\n")
        .Close();
    size_t most = 0;
    for (const auto& p : talk.Packets()) {
      if (p.Flags & (pcap::pkt::kFlagFIN | pcap::pkt::kFlagRST)) break;
      if (p.Payload.empty() && !(p.Flags & pcap::pkt::kFlagSYN)) continue;
      conn.pushPacket(p);
      most = std::max(most, conn.requestSegments());
    }
    conn.close();
    if (c.text.size() > kMaxBulkLen) {
      EXPECT_GT(most, 50u);  // held whole
    } else {
      EXPECT_LE(most, 2u);
    }
    auto got = Drain();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0]->Text(), "GET before");
    // Compared whole, shown by their heads and sizes.
    EXPECT_TRUE(got[1]->Text() == c.text)
        << got[1]->Text().substr(0, 80) << " (" << got[1]->Text().size() << " bytes)";
    if (!c.digest.empty()) {
      EXPECT_EQ(got[1]->Digest(), c.digest);
    }
    EXPECT_EQ(got[2]->Text(), "GET after");
    EXPECT_EQ(got[3]->Text(), "GET next");
    EXPECT_EQ(got[1]->Duration(), got[2]->Duration());
    EXPECT_GT(got[1]->Duration(), 2ms);
  }
}

// Values up to the server's own limit of 512 MB pass the same way. A longer
// one is corrupt, and so is a value not ended by CR LF: what is buffered is
// dropped and decoding takes up again with a segment that starts a command.
// A lost segment inside a value makes nothing up.
TEST_F(ConnTest, LongValueLimitsAndLosses) {
  const std::string chunk(65000, 'x');
  struct Case {
    const char* name;
    int64_t length;
    bool body;  // the value's bytes are sent
    bool crlf;  // the value ends with CR LF
    bool gap;   // a segment of the value is lost
    std::vector<std::string> texts;
  };
  const std::string head512 = "SET k " + std::string(32, 'x') + "...[536870912 bytes]";
  for (const Case& c :
       {Case{"512 MB", kMaxLongBulkLen, true, true, false, {head512, "GET after", "GET next"}},
        Case{"over 512 MB", kMaxLongBulkLen + 1, false, true, false, {"GET after", "GET next"}},
        Case{"no CR LF after the value", 300000, true, false, false, {}},
        // Lost inside the value, whose length is known: the
        // command is counted, the next one read in step.
        Case{"a lost segment",
             300000,
             true,
             true,
             true,
             {"SET k " + std::string(32, 'x') + "...[300000 bytes]", "GET after", "GET next"}}}) {
    SCOPED_TRACE(c.name);
    auto handler = std::make_unique<RedisConnectionState>(events);
    handler->OnClear();
    tcp::sniffer::tcpConnection conn(1, std::move(handler));
    pcap::pkt::TcpPacket p;
    p.IsIPv4 = true;
    p.SrcAddr0 = p.DstAddr0 = 0x0100007F;
    p.Source = 40000;
    p.Dest = 6379;
    p.AckSeq = 5000;
    p.Seq = 1000;
    p.IsRequest = true;
    p.Flags = pcap::pkt::kFlagACK;
    p.Timestamp = T0;
    // Seen from its SYN, so that its first bytes start a command.
    p.Flags = pcap::pkt::kFlagSYN;
    p.Seq = 999;
    conn.pushPacket(p);
    p.Flags = pcap::pkt::kFlagACK;
    p.Seq = 1000;
    size_t most = 0;
    auto send = [&](std::string_view bytes) {
      p.Payload = bytes;
      conn.pushPacket(p);
      p.Seq += static_cast<uint32_t>(bytes.size());
      most = std::max(most, conn.requestSegments());
    };
    send("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$" + std::to_string(c.length) + "\r\n");
    int64_t left = c.body ? c.length : 0;
    for (int n = 1; left > 0; ++n) {
      const auto take = static_cast<size_t>(std::min<int64_t>(left, chunk.size()));
      if (c.gap && n == 3) {
        p.Seq += static_cast<uint32_t>(take);
      } else {
        send(std::string_view(chunk).substr(0, take));
      }
      left -= static_cast<int64_t>(take);
    }
    // Out of step, a command is read where the next one shows it is one.
    const std::string after = Cmd({"GET", "after"}) + Cmd({"GET", "next"});
    if (c.body) {
      send((c.crlf ? "\r\n" : "xx") + after);
    } else {
      send(after);
    }
    if (!c.gap) {
      EXPECT_LE(most, 2u);
    }
    pcap::pkt::TcpPacket reply = p;
    reply.IsRequest = false;
    reply.Source = 6379;
    reply.Dest = 40000;
    reply.AckSeq = p.Seq;
    reply.Seq = 5000;
    reply.Timestamp = T0 + 1ms;
    reply.Payload = "+OK\r\n$-1\r\n$-1\r\n";
    conn.pushPacket(reply);
    conn.close();
    std::vector<std::string> texts;
    for (const auto& e : Drain()) texts.emplace_back(e->Text());
    EXPECT_EQ(texts, c.texts);
  }
}

// Lowers the memory bounds for one test and puts them back.
class Bounds {
 public:
  Bounds(int64_t conn, int64_t total, int64_t connPending, int64_t totalPending)
      : saved_{tcp::sniffer::ConnBufferLimit.exchange(conn),
               tcp::sniffer::TotalBufferLimit.exchange(total),
               ConnPendingLimit.exchange(connPending), TotalPendingLimit.exchange(totalPending)} {}
  ~Bounds() {
    tcp::sniffer::ConnBufferLimit.store(saved_[0]);
    tcp::sniffer::TotalBufferLimit.store(saved_[1]);
    ConnPendingLimit.store(saved_[2]);
    TotalPendingLimit.store(saved_[3]);
  }

 private:
  std::array<int64_t, 4> saved_;
};

pcap::pkt::TcpPacket RequestSegment(uint16_t port, uint32_t seq, std::string_view bytes) {
  pcap::pkt::TcpPacket p;
  p.IsIPv4 = true;
  p.SrcAddr0 = p.DstAddr0 = 0x0100007F;
  p.Source = port;
  p.Dest = 6379;
  p.AckSeq = 5000;
  p.Seq = seq;
  p.IsRequest = true;
  p.Flags = pcap::pkt::kFlagACK;
  p.Timestamp = T0;
  p.Payload = bytes;
  return p;
}

// 400 clients whose first segment was lost, each with 1.5 MB waiting
// behind the gap for every fourth and 0.9 MB for the others: no connection
// holds more than its bound, all of them never more than the total, every
// drop is counted, and a connection decodes again afterwards.
TEST_F(ConnTest, FourHundredStalledConnectionsStayUnderTheBound) {
  namespace sn = tcp::sniffer;
  constexpr int64_t kConn = 1 << 20;
  constexpr int64_t kTotal = 32 << 20;
  Bounds bounds(kConn, kTotal, 0, 0);
  const int64_t base = sn::BufferedBytes.load();
  const uint64_t drops = sn::BufferOverloads.load();
  const std::string seg(64000, 'a');
  std::vector<std::unique_ptr<sn::tcpConnection>> conns;
  std::vector<uint32_t> seqs;
  int64_t most = 0;
  for (uint16_t c = 0; c < 400; ++c) {
    auto handler = std::make_unique<RedisConnectionState>(events);
    handler->OnClear();
    conns.push_back(std::make_unique<sn::tcpConnection>(c, std::move(handler)));
    // Seen from its SYN, so that what follows the lost segment waits for it.
    pcap::pkt::TcpPacket syn = RequestSegment(10000 + c, 999, "");
    syn.Flags = pcap::pkt::kFlagSYN;
    conns.back()->pushPacket(syn);
    uint32_t seq = 1000 + static_cast<uint32_t>(seg.size());
    for (int k = 0; k < (c % 4 == 0 ? 24 : 14); ++k) {
      conns.back()->pushPacket(RequestSegment(10000 + c, seq, seg));
      seq += static_cast<uint32_t>(seg.size());
      ASSERT_LE(conns.back()->heldBytes(), kConn);
      most = std::max(most, sn::BufferedBytes.load() - base);
      ASSERT_LE(sn::BufferedBytes.load() - base, kTotal);
    }
    seqs.push_back(seq);
  }
  EXPECT_GT(most, kTotal - kConn);
  // Each of the 100 long ones over its own bound, all of the others but
  // those that fit in the total over the total.
  EXPECT_GE(sn::BufferOverloads.load() - drops, 300u);
  EXPECT_GE(sn::BufferOverloadBytes.load(), static_cast<uint64_t>(kConn));

  // The line ends and commands follow: each is counted once (the first
  // once the second shows it is one).
  const std::string tail = "\r\n" + Cmd({"GET", "k"}) + Cmd({"GET", "j"});
  conns.back()->pushPacket(RequestSegment(10399, seqs.back(), tail));
  pcap::pkt::TcpPacket reply = RequestSegment(6379, 5000, "$-1\r\n$-1\r\n");
  reply.IsRequest = false;
  reply.Dest = 10399;
  reply.AckSeq = seqs.back() + static_cast<uint32_t>(tail.size());
  conns.back()->pushPacket(reply);
  for (auto& c : conns) c->close();
  std::vector<std::string> texts;
  for (const auto& e : Drain()) texts.emplace_back(e->Text());
  EXPECT_EQ(texts, (std::vector<std::string>{"GET k", "GET j"}));
  EXPECT_EQ(sn::BufferedBytes.load(), base);
}

// Clients that never see a reply: the waiting events of one connection and
// of all of them stay under their bounds, and every event is still sent.
TEST_F(ConnTest, EventsWithoutAReplyStayUnderTheirBound) {
  constexpr int64_t kConn = 64 << 10;
  constexpr int64_t kTotal = 1 << 20;
  Bounds bounds(0, 0, kConn, kTotal);
  const int64_t base = PendingBytes();
  const uint64_t early = PendingOverloads.load();
  auto queue = runtime::MakeTicketChan<QueryEventPtr>(1 << 16);
  std::string batch;
  for (int k = 0; k < 50; ++k) batch += Cmd({"GET", "key:" + std::to_string(k)});
  std::vector<std::unique_ptr<RedisConnectionState>> hs;
  std::vector<Client> clients;
  for (uint16_t c = 0; c < 40; ++c) {
    hs.push_back(std::make_unique<RedisConnectionState>(queue));
    hs.back()->OnClear();
    clients.emplace_back(static_cast<uint16_t>(20000 + c));
  }
  for (int round = 0; round < 20; ++round) {
    for (size_t c = 0; c < hs.size(); ++c) {
      clients[c].Add(batch).Request(*hs[c], T0 + std::chrono::milliseconds(round));
      clients[c].stream().packets.clear();
      ASSERT_LE(hs[c]->PendingEventBytes(), kConn);
      ASSERT_LE(PendingBytes() - base, kTotal);
    }
  }
  EXPECT_GT(PendingOverloads.load() - early, 40u);
  for (auto& h : hs) h->OnClear();
  EXPECT_EQ(PendingBytes(), base);
  size_t sent = 0;
  while (queue->TryRecv()) ++sent;
  EXPECT_EQ(sent, 40u * 20u * 50u);
}

// Segments reordered and repeated as a real network does it: every
// command is counted once, and nothing that was not sent is made up.
class ReorderTest : public ConnTest {
 protected:
  ReorderTest() {
    events = runtime::MakeTicketChan<QueryEventPtr>(4096);  // room for every event of a test
    auto handler = std::make_unique<RedisConnectionState>(events);
    handler->OnClear();
    conn = std::make_unique<tcp::sniffer::tcpConnection>(1, std::move(handler));
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& e : Drain()) out.emplace_back(e->Text());
    return out;
  }
  std::unique_ptr<tcp::sniffer::tcpConnection> conn;
};

TEST_F(ReorderTest, SecondHalfFirstAndHalfThenWhole) {
  for (bool halfThenWhole : {false, true}) {
    SCOPED_TRACE(halfThenWhole ? "half, then the whole again" : "second half first");
    qm::testing::frames::Conversation talk({"127.0.0.1", 40000}, {"127.0.0.1", 6379});
    talk.Handshake();
    std::vector<std::string> sent;
    for (int k = 0; k < 1000; ++k) {
      sent.push_back("SET key:" + std::to_string(k) + " v" + std::to_string(k));
      talk.Request(Cmd({"SET", "key:" + std::to_string(k), "v" + std::to_string(k)}))
          .Reply("+OK\r\n");
    }
    talk.Close();
    // From the back, so the indices before stay valid.
    for (int k = 999; k >= 0; --k) {
      const size_t i = 3 + 2 * static_cast<size_t>(k);
      const size_t half = talk.Segments()[i].tcp.payload.size() / 2;
      if (halfThenWhole) {
        talk.Repeat(i);
        talk.Split(i, half);
        talk.Drop(i + 1);
      } else {
        talk.Split(i, half);
        talk.Move(i + 1, i);
      }
    }
    Feed(*conn, talk.Packets());
    EXPECT_EQ(Texts(), sent);
    conn = std::make_unique<tcp::sniffer::tcpConnection>(
        1, std::make_unique<RedisConnectionState>(events));
  }
}

TEST_F(ReorderTest, ShuffledOverlappingSegmentsOfAPipeline) {
  qm::testing::frames::Conversation talk({"127.0.0.1", 40000}, {"127.0.0.1", 6379});
  talk.Handshake();
  // Values that read as commands once a decoder loses its place.
  std::string stream;
  std::vector<std::string> sent;
  for (int k = 0; k < 2000; ++k) {
    const std::string v = k % 3 == 0 ? "PING\r\n" : k % 3 == 1 ? "*1\r\n$4\r\nINFO\r\n" : "v";
    stream += Cmd({"SET", "k" + std::to_string(k), v});
    sent.push_back(std::string(dr::TrimSpace("SET k" + std::to_string(k) + " " + v)));
  }
  const uint32_t isn = talk.NextSeq(qm::testing::frames::Side::kClient);
  talk.Request(stream, 1460).Reply("+OK\r\n");
  const std::vector<pcap::pkt::TcpPacket> conv = talk.Packets();
  std::vector<pcap::pkt::TcpPacket> pkts(conv.begin(), conv.begin() + 3);
  // 7-byte segments, each overlapping the next by 2, shuffled in blocks.
  std::vector<pcap::pkt::TcpPacket> segs;
  for (size_t at = 0; at < stream.size(); at += 5) {
    pcap::pkt::TcpPacket p = conv[3];
    p.Saved = false;
    p.storage.reset();
    p.Seq = isn + static_cast<uint32_t>(at);
    p.Payload = std::string_view(stream).substr(at, 7);
    segs.push_back(p);
  }
  uint64_t rng = 88172645463325252ull;
  for (size_t b = 0; b < segs.size(); b += 12) {
    const size_t e = std::min(segs.size(), b + 12);
    for (size_t i = e - 1; i > b; --i) {
      rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
      std::swap(segs[i], segs[b + rng % (i - b + 1)]);
    }
  }
  pkts.insert(pkts.end(), segs.begin(), segs.end());
  pkts.push_back(conv.back());  // the reply
  Feed(*conn, pkts);
  EXPECT_EQ(Texts(), sent);
}

// Sends `req` and reads until the reply ends with `end` (or 5 s pass).
bool Exchange(int fd, const std::string& req, std::string_view end) {
  if (send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  while (!got.ends_with(end)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, n);
  }
  return true;
}

// Real traffic: commands sent to a real redis-server, captured on the
// loopback device, decoded frame by frame and rebuilt by the reassembly.
TEST_F(ConnTest, RealServerTrafficCapturedOnLoopback) {
  QM_NEED_CAPTURE();
  QM_NEED_REDIS();
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* cap = pcap_create("lo", err);
  ASSERT_NE(cap, nullptr) << err;
  std::unique_ptr<pcap_t, void (*)(pcap_t*)> capture(cap, pcap_close);
  // The frames are read only after the exchange: the ring must hold them
  // all (libpcap sizes its slots by the snapshot length).
  pcap_set_snaplen(cap, 4096);
  pcap_set_buffer_size(cap, 16 << 20);
  pcap_set_immediate_mode(cap, 1);
  pcap_set_timeout(cap, 10);
  ASSERT_GE(pcap_activate(cap), 0) << pcap_geterr(cap);

  qm::testing::redisserver::RedisServer server;
  auto st = server.Start();
  ASSERT_TRUE(st) << st.error().Text();
  bpf_program prog;
  const std::string filter = "tcp port " + std::to_string(server.Port());
  ASSERT_EQ(pcap_compile(cap, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0);
  ASSERT_EQ(pcap_setfilter(cap, &prog), 0);
  pcap_freecode(&prog);
  ASSERT_EQ(pcap_setnonblock(cap, 1, err), 0);
  // Frames taken before the filter was set (other tests' loopback traffic)
  // are read off, so they cannot fill the ring before this test's arrive.
  {
    pcap_pkthdr* hdr;
    const u_char* data;
    while (pcap_next_ex(cap, &hdr, &data) == 1) {
    }
  }

  int fd = server.Connect();
  ASSERT_GE(fd, 0);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  EXPECT_TRUE(Exchange(fd, "PING\r\n", "+PONG\r\n"));
  EXPECT_TRUE(Exchange(fd, Cmd({"SET", "user:1", "alice"}), "+OK\r\n"));
  EXPECT_TRUE(Exchange(fd, Cmd({"GET", "user:1"}) + Cmd({"GET", "user:2"}), "$-1\r\n"));
  EXPECT_TRUE(Exchange(fd, Cmd({"AUTH", "s3cret"}), "\r\n"));
  close(fd);

  // Collect this client's conversation up to its FIN and the server's.
  const uint16_t clientPort = ntohs(me.sin_port);
  struct Frame {
    pcap_pkthdr hdr;
    std::vector<uint8_t> bytes;
  };
  std::vector<Frame> frames;
  int fins = 0;
  for (int i = 0; i < 500 && fins < 2; ++i) {
    pcap_pkthdr* hdr;
    const u_char* data;
    int r = pcap_next_ex(cap, &hdr, &data);
    if (r == 0) {
      poll(nullptr, 0, 10);
      continue;
    }
    ASSERT_EQ(r, 1) << pcap_geterr(cap);
    auto p = pcap::pkt::NewPacket2(*hdr, data, pcap_datalink(cap));
    if (!p || (p->Source != clientPort && p->Dest != clientPort)) continue;
    frames.push_back({*hdr, std::vector<uint8_t>(data, data + hdr->caplen)});
    if (p->Flags & pcap::pkt::kFlagFIN) ++fins;
  }
  pcap_stat ps{};
  pcap_stats(cap, &ps);
  ASSERT_EQ(fins, 2) << frames.size() << " frames of the client seen; the capture dropped "
                     << ps.ps_drop << " of " << ps.ps_recv;
  std::vector<pcap::pkt::TcpPacket> pkts;
  for (const Frame& f : frames) {
    auto p = pcap::pkt::NewPacket2(f.hdr, f.bytes.data(), pcap_datalink(cap));
    ASSERT_TRUE(p.has_value());
    pcap::pkt::TcpPacket own = p->Clone();
    own.IsRequest = own.Dest == server.Port();
    pkts.push_back(std::move(own));
  }

  auto handler = std::make_unique<RedisConnectionState>(events);
  handler->OnClear();
  tcp::sniffer::tcpConnection conn(1, std::move(handler));
  Feed(conn, pkts);
  auto got = Drain();
  ASSERT_EQ(got.size(), 5u);
  const std::vector<std::string> texts = {"PING", "SET user:1 alice", "GET user:1", "GET user:2",
                                          "AUTH ?"};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]->Text(), texts[i]);
    EXPECT_EQ(got[i]->Origin(), "127.0.0.1:" + std::to_string(clientPort));
    EXPECT_GT(got[i]->Duration(), 1000ns);
    EXPECT_LT(got[i]->Duration(), 1s);
    EXPECT_NE(got[i]->Timestamp(), PacketTime{});
  }
  EXPECT_EQ(got[1]->Digest(), "set user:? ?");
  EXPECT_EQ(got[4]->Digest(), "auth ?");
}

}  // namespace
}  // namespace qm::proto::redis
