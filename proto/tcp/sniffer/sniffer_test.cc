#include "proto/tcp/sniffer/sniffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "proto/pcap/pcap.h"
#include "proto/tcp/sniffer/reassembly/recorder_test.h"
#include "proto/tcp/sniffer/support_test.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/fault.h"
#include "runtime/format.h"
#include "runtime/task.h"
#include "testing/frames/frames.h"
#include "xnet/addr/ip.h"

namespace qm::proto::tcp::sniffer {
namespace {

using testutil::Bind;
using testutil::Eventually;

using pcap::pkt::kFlagACK;
using pcap::pkt::kFlagFIN;
using pcap::pkt::kFlagRST;
using pcap::pkt::kFlagSYN;
using std::chrono::milliseconds;
using testing::frames::Conversation;
using testing::frames::Side;
using Lines = std::vector<std::string>;
using Events = std::vector<ConnectionState>;

// A log line without its date and time.
std::string Body(const std::string& line) {
  auto at = line.find('[');
  return at == std::string::npos ? line : line.substr(at);
}

std::string Pid() { return std::to_string(::getpid()); }

class LevelScope {
 public:
  explicit LevelScope(log::LogLevel l) : prev_(log::GetLevel()) { log::SetLevel(l); }
  ~LevelScope() { log::SetLevel(prev_); }

 private:
  log::LogLevel prev_;
};

// Every handler call of every connection in one ordered list: "new h2"
// when the factory makes handler 2, then "h2 req GET a\r\n", "h2 resp -"
// (no reader), "h2 reset", "h2 clear".
struct Handlers {
  std::mutex mu;
  Lines calls;
  std::atomic<int> made{0};
  // Answer to a call with a reader; by default a complete line is
  // consumed and anything else waits for more.
  std::function<DecoderResponse(int id, bool isRequest, const std::string& bytes)> answer;

  void Add(std::string line) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(line));
  }
  Lines Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  // The calls of handler `id` without its prefix.
  Lines Of(int id) {
    const std::string tag = "h" + std::to_string(id) + " ";
    Lines out;
    for (const std::string& l : Calls()) {
      if (l.starts_with(tag)) out.push_back(l.substr(tag.size()));
    }
    return out;
  }
  bool Has(const std::string& line) {
    for (const std::string& l : Calls()) {
      if (l == line) return true;
    }
    return false;
  }
  // Position of `line` in the list, or -1.
  int IndexOf(const std::string& line) {
    Lines all = Calls();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == line) return static_cast<int>(i);
    }
    return -1;
  }

  static TcpConnectionHandlerFactory Factory(std::shared_ptr<Handlers> hs);
};

class Tagged final : public TcpConnectionHandler {
 public:
  Tagged(std::shared_ptr<Handlers> hs, int id)
      : hs_(std::move(hs)), tag_("h" + std::to_string(id) + " "), id_(id) {}

  void OnClear() override { hs_->Add(tag_ + "clear"); }
  void OnConninfo(const common::MetricAgentData&) override {}
  DecoderResponse OnRequest(PacketTime, TcpReader* r) override { return call(true, r); }
  void OnReset() override { hs_->Add(tag_ + "reset"); }
  DecoderResponse OnResponse(PacketTime, TcpReader* r) override { return call(false, r); }

 private:
  DecoderResponse call(bool isRequest, TcpReader* r) {
    const std::string kind = isRequest ? "req " : "resp ";
    if (r == nullptr) {
      hs_->Add(tag_ + kind + "-");
      return DecoderDone;
    }
    Offset at = r->Position();
    std::string bytes(r->RemainingBytes(), '\0');
    EXPECT_TRUE(r->Read(bytes));
    r->Load(at);
    hs_->Add(tag_ + kind + bytes);
    DecoderResponse a = DecoderDone;
    if (hs_->answer) {
      a = hs_->answer(id_, isRequest, bytes);
    } else if (!bytes.ends_with("\r\n")) {
      a = DecoderNeedMore;
    }
    if (a == DecoderDone) r->Clear();
    return a;
  }

  std::shared_ptr<Handlers> hs_;
  std::string tag_;
  int id_;
};

TcpConnectionHandlerFactory Handlers::Factory(std::shared_ptr<Handlers> hs) {
  return [hs]() -> std::unique_ptr<TcpConnectionHandler> {
    const int id = ++hs->made;
    hs->Add("new h" + std::to_string(id));
    return std::make_unique<Tagged>(hs, id);
  };
}

// A packet source fed one segment at a time by the test. Each segment is
// handed out as a capture would: IsRequest scrambled, the payload a view of
// a reused buffer that is overwritten once the callback returns.
class FakeSource final : public TcpPacketGenerator {
 public:
  void BreakLoop() override {
    if (closed_.load()) breaksAfterClose.fetch_add(1);
    feed_->Close();
  }
  void Close() override {
    closed_.store(true);
    feed_->Close();
  }
  int32_t Datalink() const override { return pcap::pkt::kLinkEthernet; }
  runtime::Result<TcpPacket> GetPacket() override { return runtime::Fail(runtime::ErrEOF()); }
  runtime::Result<pcap::stat::Stat> GetStats() override {
    pcap::stat::Stat s;
    s.Captured = handed_.load();
    return s;
  }
  runtime::Status LoopWithCallback(int, pcap::Pcap::KeepCallback) override { return {}; }
  runtime::Status LoopWithCallbackAllocless(int, pcap::Pcap::Callback callback) override {
    while (auto p = feed_->Recv()) {
      record_ = *p;
      record_.IsRequest = !p->IsRequest;
      buffer_.assign(p->Payload);
      record_.Payload = std::string_view(buffer_);
      record_.storage.reset();
      record_.Saved = false;
      handed_.fetch_add(1);
      try {
        callback(record_);
      } catch (...) {
        done_->Send(true);
        throw;
      }
      buffer_.assign(buffer_.size(), '#');
      done_->Send(true);
    }
    return {};
  }
  runtime::Result<uint32_t> Setfilter(const std::string&) override { return 0u; }

  // Hands `p` to the running loop and waits until the callback returned;
  // false when the loop is over.
  bool Feed(const TcpPacket& p) { return feed_->Send(p) && done_->Recv().has_value(); }
  void Feed(const std::vector<TcpPacket>& ps) {
    for (const TcpPacket& p : ps) Feed(p);
  }
  // Ends the loop as the end of a capture file does.
  void End() { feed_->Close(); }
  bool Closed() const { return closed_.load(); }

  std::atomic<int> breaksAfterClose{0};

 private:
  std::shared_ptr<runtime::Chan<TcpPacket>> feed_ = runtime::MakeChan<TcpPacket>(0);
  std::shared_ptr<runtime::Chan<bool>> done_ = runtime::MakeChan<bool>(1);
  std::atomic<bool> closed_{false};
  std::atomic<uint32_t> handed_{0};
  TcpPacket record_;
  std::string buffer_;
};

// One client of the server 127.0.0.1:6379 (or [::1]:6379): a conversation
// whose new segments are taken in turn.
struct Client {
  explicit Client(uint16_t port, const char* addr = "127.0.0.1", const char* server = "127.0.0.1")
      : c({addr, port}, {server, 6379}) {}
  std::vector<TcpPacket> Next() {
    std::vector<TcpPacket> all = c.Packets();
    std::vector<TcpPacket> out(all.begin() + static_cast<ptrdiff_t>(taken), all.end());
    taken = all.size();
    return out;
  }
  Conversation c;
  size_t taken = 0;
};

// A sniffer over a FakeSource with a recording factory and an event queue,
// its Run on a task of its own.
struct Rig {
  explicit Rig(CapSyncMode mode, std::string dev = "lo",
               std::vector<TCPAddr> binds = {Bind("127.0.0.1", 6379)})
      : src(std::make_shared<FakeSource>()),
        sniffer(std::make_shared<TcpConnectionSniffer>(src)),
        events(runtime::MakeChan<ConnectionState>(64)),
        handlers(std::make_shared<Handlers>()) {
    sniffer->device = std::move(dev);
    sniffer->bindings = std::move(binds);
    sniffer->SetHandlerFactory(Handlers::Factory(handlers));
    sniffer->syncMode = mode;
    sniffer->ConnectionEvent = events;
  }
  ~Rig() {
    if (running) Stop();
  }
  void Start(int maxConn = 100) {
    running = true;
    run = runtime::Go("sniffer-run", [s = sniffer, maxConn] { s->Run(maxConn); });
  }
  // Ends the loop and waits for Run.
  void Stop() {
    src->End();
    run.Join();
    running = false;
  }
  uint32_t Tracked() {
    auto st = sniffer->GetPacketStats();
    EXPECT_TRUE(st.has_value());
    return st ? st->ConnTracked : 0;
  }
  Events Drain() {
    Events out;
    while (auto e = events->TryRecv()) out.push_back(*e);
    return out;
  }
  // The next event, waiting (really, at most 10 s) for one sent by another
  // task.
  std::optional<ConnectionState> NextEvent() {
    std::optional<ConnectionState> e;
    Eventually([&] { return (e = events->TryRecv()).has_value(); });
    return e;
  }

  std::shared_ptr<FakeSource> src;
  std::shared_ptr<TcpConnectionSniffer> sniffer;
  std::shared_ptr<ConnectionStateChan> events;
  std::shared_ptr<Handlers> handlers;
  runtime::Task run;
  bool running = false;
};

TEST(CapSyncModeTest, NamesRoundTrip) {
  struct Case {
    CapSyncMode mode;
    std::string_view name;
  };
  for (const Case& c : {Case{CapSync, "sync"}, Case{CapAsync, "async"}, Case{CapAuto, "auto"}}) {
    EXPECT_EQ(CapSyncModeName(c.mode), c.name);
    EXPECT_EQ(ParseCapSyncMode(c.name), c.mode);
  }
  EXPECT_EQ(CapSyncModeName(static_cast<CapSyncMode>(3)), "");
  for (std::string_view bad : {"", "Auto", "sync ", "3"}) {
    EXPECT_EQ(ParseCapSyncMode(bad), std::nullopt) << bad;
  }
}

TEST(KeyTest, Ipv6Hash48FoldsAsTabled) {
  // b0..b15 = 01 12 23 34 45 56 67 78 89 9a ab bc cd de ef 00:
  //   byte 5 = 01^67^ab = cd        byte 2 = 34^9a^de = 70
  //   byte 4 = 12^78^bc = d6        byte 1 = 45^(67+78=df)^ef = 75
  //   byte 3 = 23^89^cd = 67        byte 0 = 56^(89+9a=123 -> 23)^00 = 75
  const std::array<uint8_t, 16> b = {0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78,
                                     0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0x00};
  EXPECT_EQ(ipv6hash48(b), 0xcdd667707575u);
  const std::array<uint8_t, 16> loop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(ipv6hash48(loop), 1u);
}

TEST(KeyTest, BindAndPacketRulesAgree) {
  const std::array<uint8_t, 16> b = {0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78,
                                     0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0x00};
  // The IPv4 word holds the first address byte in its low byte.
  EXPECT_EQ(keyOfAddr(Bind("127.0.0.2", 6379)), (uint64_t{0x0200007f} << 16) | 6379);
  // A mapped address takes the IPv4 rule.
  EXPECT_EQ(keyOfAddr(Bind("::ffff:127.0.0.2", 6379)), keyOfAddr(Bind("127.0.0.2", 6379)));
  EXPECT_EQ(keyOfAddr(Bind("::1", 6379)), (uint64_t{1} << 16) | 6379);
  EXPECT_EQ(keyOfAddr(TCPAddr{xnet::addr::IP::V6(b), 65535}),
            (uint64_t{0xcdd667707575} << 16) | 65535);

  // A decoded segment's endpoints give the keys of the same addresses.
  struct Case {
    const char* client;
    const char* server;
  };
  for (const Case& c : {Case{"127.0.0.2", "127.0.0.1"}, Case{"::1", "::1"},
                        Case{"112:2334:4556:6778:899a:abbc:cdde:ef00", "::1"}}) {
    Client cl(40123, c.client, c.server);
    cl.c.Request("PING\r\n");
    TcpPacket p = cl.Next().at(0);
    EXPECT_EQ(keyOfSrc(p), keyOfAddr(Bind(c.client, 40123))) << c.client;
    EXPECT_EQ(keyOfDst(p), keyOfAddr(Bind(c.server, 6379))) << c.client;
  }
}

// How an untracked key is taken up, and what each first segment counts.
TEST(SnifferTest, FirstSegmentOfAnUntrackedClient) {
  struct Case {
    const char* name;
    std::function<void(Conversation&)> build;
    Events events;
    uint32_t tracked;
    uint64_t requestSeen, responseSeen;
  };
  const std::vector<Case> cases = {
      {"client SYN",
       [](Conversation& c) { c.Raw(Side::kClient, kFlagSYN); },
       {ConnOpenSyn},
       1,
       0,
       0},
      {"server SYN-ACK",
       [](Conversation& c) { c.Raw(Side::kServer, kFlagSYN | kFlagACK); },
       {ConnOpenNoSyn},
       1,
       0,
       0},
      {"request with payload",
       [](Conversation& c) { c.Request("PING\r\n"); },
       {ConnOpenNoSyn},
       1,
       1,
       0},
      {"SYN with payload",
       [](Conversation& c) { c.Raw(Side::kClient, kFlagSYN, "x"); },
       {ConnOpenNoSyn},
       1,
       1,
       0},
      {"reply with payload", [](Conversation& c) { c.Reply("+PONG\r\n"); }, {}, 0, 0, 0},
      {"bare ACK", [](Conversation& c) { c.Ack(Side::kClient); }, {}, 0, 0, 0},
      {"FIN", [](Conversation& c) { c.Raw(Side::kClient, kFlagFIN | kFlagACK); }, {}, 0, 0, 0},
      {"RST from the server", [](Conversation& c) { c.Reset(Side::kServer); }, {}, 0, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    requestSeen.store(0);
    responseSeen.store(0);
    Rig rig(CapSync);
    rig.Start();
    Client cl(40000);
    tc.build(cl.c);
    const TcpPacket p = cl.Next().at(0);
    const auto before = GetGlobalStats();
    ASSERT_TRUE(rig.src->Feed(p));
    const auto after = GetGlobalStats();
    const uint64_t bytes = p.Payload.size() + p.HeaderLen;
    const bool fromClient = cl.c.Segments()[0].from == Side::kClient;
    EXPECT_EQ(after.first - before.first, fromClient ? bytes : 0);
    EXPECT_EQ(after.second - before.second, fromClient ? 0 : bytes);
    EXPECT_EQ(rig.Tracked(), tc.tracked);
    EXPECT_EQ(requestSeen.load(), tc.requestSeen);
    EXPECT_EQ(responseSeen.load(), tc.responseSeen);
    rig.Stop();
    EXPECT_EQ(rig.Drain(), tc.events);
  }
}

// Many binds (past the short list that is searched in order): each is the
// server side of its segments. The bytes of a capture that ended still
// count in the totals.
TEST(SnifferTest, ManyBindsAndTheTotalsOfAnEndedCapture) {
  std::vector<TCPAddr> binds;
  for (int i = 1; i <= 12; ++i)
    binds.push_back(Bind(("127.0.0." + std::to_string(i)).c_str(), 6379));
  const auto before = GetGlobalStats();
  uint64_t sent = 0;
  {
    Rig rig(CapSync, "lo", binds);
    rig.Start();
    uint16_t port = 40000;
    for (const char* server : {"127.0.0.1", "127.0.0.7", "127.0.0.12", "127.0.0.13"}) {
      Client cl(port++, "10.0.0.1", server);
      cl.c.Request("GET a\r\n");
      for (const TcpPacket& p : cl.Next()) {
        ASSERT_TRUE(rig.src->Feed(p));
        sent += p.Payload.size() + p.HeaderLen;
      }
    }
    // 127.0.0.13 is no bind: its client's segment reads as a reply.
    EXPECT_EQ(rig.Tracked(), 3u);
    rig.Stop();
  }
  const auto after = GetGlobalStats();
  EXPECT_EQ(after.first + after.second - before.first - before.second, sent);
  EXPECT_EQ(after.first - before.first, sent / 4 * 3);
}

TEST(SnifferTest, FinAndRstEndATrackedConnection) {
  struct Case {
    const char* name;
    uint16_t flags;
    ConnectionState event;
    Lines calls;
  };
  // A FIN's own payload is the client's last command and is shown to the
  // handler before the close; a RST's is not. Taken up without its SYN,
  // the connection's first bytes follow bytes never seen ("req -").
  const Lines finCalls = {"resp -",       "reset",  "req -", "req GET a\r\n",
                          "req QUIT\r\n", "resp -", "clear"};
  const Lines rstCalls = {"resp -", "reset", "req -", "req GET a\r\n", "resp -", "clear"};
  for (CapSyncMode mode : {CapSync, CapAsync}) {
    for (const Case& tc : {Case{"FIN", kFlagFIN | kFlagACK, ConnCloseFin, finCalls},
                           Case{"RST", kFlagRST | kFlagACK, ConnCloseRst, rstCalls},
                           Case{"FIN+RST", kFlagFIN | kFlagRST, ConnCloseFin, rstCalls}}) {
      SCOPED_TRACE(std::string(tc.name) + " " + std::string(CapSyncModeName(mode)));
      Rig rig(mode);
      rig.Start();
      Client cl(40000);
      cl.c.Request("GET a\r\n").Raw(Side::kClient, tc.flags, "QUIT\r\n");
      rig.src->Feed(cl.Next());
      EXPECT_EQ(rig.Tracked(), 0u);
      rig.Stop();
      EXPECT_EQ(rig.handlers->Of(1), tc.calls);
      EXPECT_EQ(rig.Drain(), (Events{ConnOpenNoSyn, tc.event}));
    }
  }
}

// With room for two connections, the least recently used one makes room for
// a third. Data refreshes a connection; a bare ACK only while it awaits a
// reply.
TEST(SnifferTest, EvictionAtMaxConn) {
  struct Case {
    const char* name;
    bool late;     // client 1's request comes after client 2 opened
    bool replied;  // client 1 got its reply
    int evicted;
  };
  for (const Case& tc :
       {Case{"awaiting a reply", false, false, 2}, Case{"answered", false, true, 1},
        Case{"asked after the second opened", true, true, 2}}) {
    SCOPED_TRACE(tc.name);
    Rig rig(CapSync);
    rig.Start(2);
    Client c1(40001), c2(40002), c3(40003);
    auto ask = [&] {
      c1.c.Request("GET a\r\n");
      if (tc.replied) c1.c.Reply("+1\r\n");
    };
    c1.c.Raw(Side::kClient, kFlagSYN);
    if (!tc.late) ask();
    rig.src->Feed(c1.Next());
    c2.c.Raw(Side::kClient, kFlagSYN);
    rig.src->Feed(c2.Next());
    if (tc.late) ask();
    c1.c.Ack(Side::kClient);
    rig.src->Feed(c1.Next());
    const size_t beforeThird = rig.handlers->Calls().size();
    c3.c.Raw(Side::kClient, kFlagSYN);
    rig.src->Feed(c3.Next());
    EXPECT_EQ(rig.Tracked(), 2u);

    // The evicted connection is flushed and cleared before the third is
    // taken up; the other one is left alone.
    const Lines all = rig.handlers->Calls();
    const std::string h = "h" + std::to_string(tc.evicted) + " ";
    EXPECT_EQ(Lines(all.begin() + static_cast<ptrdiff_t>(beforeThird), all.end()),
              (Lines{h + "resp -", h + "clear", "new h3", "h3 resp -", "h3 clear"}));

    // The survivor is still tracked under its own key.
    const int kept = 3 - tc.evicted;
    Client& survivor = kept == 1 ? c1 : c2;
    survivor.c.Request("GET b\r\n");
    rig.src->Feed(survivor.Next());
    EXPECT_EQ(rig.handlers->Of(kept).back(), "req GET b\r\n");
    EXPECT_EQ(rig.Tracked(), 2u);
    rig.Stop();
    EXPECT_EQ(rig.Drain(), (Events{ConnOpenSyn, ConnOpenSyn, ConnCloseLru, ConnOpenSyn}));
  }
}

// One conversation gives the handler the same calls whichever task
// processes the connection; auto moves it to its own task once data stays
// pending.
TEST(SnifferTest, ModesShowTheHandlerTheSameCalls) {
  runtime::FakeClock clock;  // no flush timer runs out
  runtime::ScopedClock scoped(clock);
  // clang-format off
  const Lines expected = {
      "new h1", "h1 resp -", "h1 clear",                     // SYN
      "h1 resp -", "h1 clear",                               // SYN-ACK
      "h1 resp -", "h1 req GET a\r\n",                       // first request
      "h1 resp +1\r\n",
      "h1 req GET ",                                         // second one, cut in two
      "h1 req GET b\r\n", "h1 resp +2\r\n",                 // its reply shows it first
      "h1 resp -", "h1 clear",                               // FIN
  };
  // clang-format on
  struct Case {
    CapSyncMode mode;
    int asyncAfterOpen, asyncAfterPending;
  };
  for (const Case& tc : {Case{CapSync, 0, 0}, Case{CapAsync, 1, 1}, Case{CapAuto, 0, 1}}) {
    SCOPED_TRACE(CapSyncModeName(tc.mode));
    Rig rig(tc.mode);
    rig.Start();
    Client cl(40000);
    cl.c.Handshake().Request("GET a\r\n").Reply("+1\r\n");
    rig.src->Feed(cl.Next());
    EXPECT_EQ(rig.sniffer->activeAsyncConns.load(), tc.asyncAfterOpen);
    cl.c.Request("GET b\r\n", 4);
    std::vector<TcpPacket> halves = cl.Next();
    rig.src->Feed(halves[0]);
    EXPECT_EQ(rig.sniffer->activeAsyncConns.load(), tc.asyncAfterPending);
    rig.src->Feed(halves[1]);
    cl.c.Reply("+2\r\n").Close();
    rig.src->Feed(cl.Next());
    rig.Stop();
    EXPECT_EQ(rig.handlers->Calls(), expected);
    EXPECT_EQ(rig.Drain(), (Events{ConnOpenSyn, ConnCloseFin}));
    EXPECT_EQ(rig.sniffer->activeAsyncConns.load(), 0);
  }
}

TEST(SnifferTest, DecoderStopReportsEncrypted) {
  runtime::FakeClock clock;
  runtime::ScopedClock scoped(clock);
  for (CapSyncMode mode : {CapSync, CapAsync}) {
    SCOPED_TRACE(CapSyncModeName(mode));
    Rig rig(mode);
    rig.handlers->answer = [](int, bool, const std::string&) { return DecoderStop; };
    rig.Start();
    Client cl(40000);
    cl.c.Request("STARTTLS\r\n");
    rig.src->Feed(cl.Next());
    EXPECT_EQ(rig.NextEvent(), ConnOpenNoSyn);
    EXPECT_EQ(rig.NextEvent(), ConnEncrypted);
    // Decoding stays stopped; the connection stays tracked until it ends.
    cl.c.Reply("\x16\x03\x01").Request("GET a\r\n");
    rig.src->Feed(cl.Next());
    EXPECT_EQ(rig.Tracked(), 1u);
    cl.c.Close();
    rig.src->Feed(cl.Next());
    rig.Stop();
    EXPECT_EQ(rig.handlers->Of(1),
              (Lines{"resp -", "reset", "req -", "req STARTTLS\r\n", "clear"}));
    EXPECT_EQ(rig.Drain(), (Events{ConnCloseFin}));
  }
}

TEST(SnifferTest, PacketStatsOnlyWhileRunning) {
  Rig rig(CapSync);
  auto before = rig.sniffer->GetPacketStats();
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(before.error().Is(runtime::ErrEOF()));

  rig.Start();
  Client c1(40001), c2(40002);
  c1.c.Handshake();
  c2.c.Request("PING\r\n");
  rig.src->Feed(c1.Next());
  rig.src->Feed(c2.Next());
  auto running = rig.sniffer->GetPacketStats();
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->ConnTracked, 2u);
  EXPECT_EQ(running->Captured, 4u);  // the source's own figures come along

  rig.Stop();
  auto after = rig.sniffer->GetPacketStats();
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(runtime::ErrEOF()));
  EXPECT_TRUE(rig.src->Closed());
}

TEST(SnifferTest, Ipv6Clients) {
  Rig rig(CapSync, "lo", {Bind("::1", 6379)});
  rig.Start();
  Client c1(40001, "::1", "::1"), c2(40002, "::1", "::1");
  c1.c.Handshake().Request("GET a\r\n").Reply("+1\r\n");
  c2.c.Request("GET b\r\n");
  rig.src->Feed(c1.Next());
  rig.src->Feed(c2.Next());
  EXPECT_EQ(rig.Tracked(), 2u);
  EXPECT_EQ(rig.handlers->Of(1), (Lines{"resp -", "clear", "resp -", "clear", "resp -",
                                        "req GET a\r\n", "resp +1\r\n"}));
  EXPECT_EQ(rig.handlers->Of(2), (Lines{"resp -", "reset", "req -", "req GET b\r\n"}));
  rig.Stop();
  EXPECT_EQ(rig.Drain(), (Events{ConnOpenSyn, ConnOpenNoSyn}));
}

// The driver closes its event queue during its stop while a capture may
// still run: sends are dropped and the capture goes on.
TEST(SnifferTest, ClosedEventQueueDropsEvents) {
  auto out = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scoped(out);
  Rig rig(CapSync);
  rig.events->Close();
  rig.Start();
  Client cl(40000);
  cl.c.Handshake().Request("GET a\r\n").Reply("+1\r\n").Close();
  rig.src->Feed(cl.Next());
  Client c2(40001);
  c2.c.Request("GET b\r\n");
  EXPECT_TRUE(rig.src->Feed(c2.Next().at(0)));
  EXPECT_EQ(rig.Tracked(), 1u);
  rig.Stop();
  EXPECT_TRUE(rig.handlers->Has("h1 resp +1\r\n"));
  EXPECT_TRUE(rig.handlers->Has("h2 req GET b\r\n"));
  EXPECT_EQ(out->Text().find("panic"), std::string::npos) << out->Text();
}

// A limit below 1 ends the capture at once, with every other capture.
TEST(SnifferTest, MaxConnBelowOneEndsEveryCapture) {
  for (int maxConn : {0, -1}) {
    SCOPED_TRACE(maxConn);
    auto out = std::make_shared<log::MemoryWriter>();
    log::ScopedOutput scoped(out);
    LevelScope level(log::kInfo);
    Rig other(CapSync, "devB");
    other.Start();
    Client cl(40000);
    cl.c.Request("GET a\r\n");
    ASSERT_TRUE(other.src->Feed(cl.Next().at(0)));  // running and registered

    Rig bad(CapSync, "devA");
    bad.sniffer->Run(maxConn);
    other.run.Join();  // broken by the failed capture's exit
    other.running = false;

    Lines lines = out->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(Body(lines[0]).starts_with("[WARN] pid[" + Pid() +
                                           "] TCP sniffer exiting with panic: devA invalid list "
                                           "capacity "))
        << out->Text();
    EXPECT_TRUE(bad.src->Closed());
    EXPECT_EQ(bad.handlers->made.load(), 0);
    EXPECT_FALSE(bad.sniffer->GetPacketStats().has_value());
    // The other capture ended through its normal exit.
    EXPECT_EQ(other.handlers->Of(1),
              (Lines{"resp -", "reset", "req -", "req GET a\r\n", "resp -", "clear"}));
  }
}

// A connection limit the host's memory cannot hold is refused with both
// figures, before any of it is taken, and the run reports it.
TEST(SnifferTest, MaxConnBeyondMemoryIsRefused) {
  constexpr uint64_t kGB = uint64_t{1} << 30;
  struct Case {
    int64_t maxConn;
    uint64_t available;
    const char* refusal;  // empty: accepted
  };
  for (const Case& c : {
           Case{8000, 1 * kGB, ""},
           Case{8000, 0, ""},  // unknown memory: not refused
           Case{100000000, 16 * kGB,
                "max-conn 100000000 is too large: 100000000 connections need 97656 MB, more "
                "than the 16384 MB of memory available"},
           Case{2147483647, 16 * kGB,
                "max-conn 2147483647 is too large: 2147483647 connections need 2097151 MB, "
                "more than the 16384 MB of memory available"},
       }) {
    SCOPED_TRACE(c.maxConn);
    auto st = checkConnectionLimit(c.maxConn, c.available);
    EXPECT_EQ(st ? "" : st.error().Text(), c.refusal);
  }

  auto out = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scoped(out);
  LevelScope level(log::kInfo);
  Rig bad(CapSync, "devA");
  auto st = bad.sniffer->Run(2147483647);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("max-conn 2147483647 is too large"))
      << st.error().Text();
  EXPECT_NE(
      out->Text().find("TCP sniffer exiting with panic: devA max-conn 2147483647 is too large"),
      std::string::npos)
      << out->Text();
  EXPECT_TRUE(bad.src->Closed());
}

TEST(SnifferTest, ExitWaitsForProcessingTasksOnTheClock) {
  runtime::FakeClock clock;
  runtime::ScopedClock scoped(clock);
  auto out = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scoped_out(out);
  LevelScope level(log::kDebug);
  const std::string prefix = "[DEBUG] pid[" + Pid() + "] ";

  // A task that finishes in time: the quiet exit line.
  {
    Rig rig(CapAsync, "devQ");
    rig.Start();
    Client cl(40000);
    cl.c.Request("GET a\r\n");
    rig.src->Feed(cl.Next());
    rig.Stop();
    EXPECT_EQ(rig.sniffer->activeAsyncConns.load(), 0);
    EXPECT_TRUE(rig.handlers->Has("h1 clear"));
    bool found = false;
    for (const std::string& l : out->Lines())
      found |= Body(l) == prefix + "[devQ] TCP sniffer: exiting";
    EXPECT_TRUE(found) << out->Text();
  }

  // A task stuck in its handler: Run gives up after 5 s of clock time.
  out->Clear();
  auto gate = runtime::MakeChan<bool>(0);
  Rig rig(CapAsync, "devS");
  rig.handlers->answer = [gate](int, bool isRequest, const std::string&) {
    if (isRequest) gate->Recv();
    return DecoderDone;
  };
  rig.Start();
  Client cl(40000);
  cl.c.Request("GET a\r\n");
  rig.src->Feed(cl.Next());
  ASSERT_TRUE(Eventually([&] { return rig.handlers->Has("h1 req GET a\r\n"); }));
  auto ended = runtime::MakeChan<bool>(1);
  rig.src->End();
  runtime::Task waiter = runtime::Go("join-run", [&] {
    rig.run.Join();
    ended->Send(true);
  });
  rig.running = false;
  // Run waits on a timer of the clock, not by polling, and gives up exactly
  // when 5 s of clock time have passed.
  clock.BlockUntilWaiters(1);
  clock.Advance(milliseconds(4999));
  EXPECT_EQ(ended->Len(), 0u);
  clock.Advance(milliseconds(1));
  waiter.Join();
  EXPECT_EQ(ended->Len(), 1u);
  const std::string warn =
      "[WARN] pid[" + Pid() + "] [devS] TCP sniffer: exiting with 1 async conns still active";
  bool found = false;
  for (const std::string& l : out->Lines()) found |= Body(l) == warn;
  EXPECT_TRUE(found) << out->Text();
  gate->Close();
  EXPECT_TRUE(Eventually([&] { return rig.sniffer->activeAsyncConns.load() == 0; }));
}

// A processing task that ends by a fault forgets its own connection, and
// only its own: a newer connection under the same key stays tracked.
TEST(SnifferTest, FaultedTaskRemovesOnlyItsOwnConnection) {
  // On the real clock, so a lost connection whose task never ends makes
  // Run give up after its bound instead of hanging the test; nothing here
  // stays pending long enough for a flush timer.
  auto out = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scoped_out(out);
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "alone");
    Rig rig(CapAsync);
    auto gate = runtime::MakeChan<bool>(0);
    auto faulted = std::make_shared<std::atomic<bool>>(false);
    rig.handlers->answer = [gate, faulted](int id, bool isRequest,
                                           const std::string&) -> DecoderResponse {
      if (id == 1 && isRequest && !faulted->exchange(true)) {
        gate->Recv();
        runtime::Panic("handler fault");
      }
      return DecoderDone;
    };
    rig.Start(2);
    Client cl(40000);
    cl.c.Request("GET a\r\n");
    rig.src->Feed(cl.Next());
    ASSERT_TRUE(Eventually([&] { return rig.handlers->Has("h1 req GET a\r\n"); }));
    if (replaced) {
      // The client closes and opens again while the old task is still busy.
      cl.c.Raw(Side::kClient, kFlagFIN | kFlagACK).Raw(Side::kClient, kFlagSYN);
      rig.src->Feed(cl.Next());
    }
    gate->Close();
    ASSERT_TRUE(Eventually([&] { return rig.handlers->Has("h1 clear"); }));
    ASSERT_TRUE(
        Eventually([&] { return rig.sniffer->activeAsyncConns.load() == (replaced ? 1 : 0); }));
    EXPECT_EQ(rig.Tracked(), replaced ? 1u : 0u);

    // Table and idle list still agree: the key works as usual.
    cl.c.Request("GET b\r\n");
    rig.src->Feed(cl.Next());
    EXPECT_EQ(rig.Tracked(), 1u);
    EXPECT_TRUE(Eventually([&] { return rig.handlers->Has("h2 req GET b\r\n"); }));
    cl.c.Raw(Side::kClient, kFlagFIN | kFlagACK);
    rig.src->Feed(cl.Next());
    EXPECT_EQ(rig.Tracked(), 0u);
    rig.Stop();
    EXPECT_EQ(rig.handlers->made.load(), 2);
    const Events expected = replaced
                                ? Events{ConnOpenNoSyn, ConnCloseFin, ConnOpenSyn, ConnCloseFin}
                                : Events{ConnOpenNoSyn, ConnOpenNoSyn, ConnCloseFin};
    EXPECT_EQ(rig.Drain(), expected);
  }
}

// Tasks that break every registered capture over and over while they live.
class Nukers {
 public:
  Nukers() {
    for (int i = 0; i < 2; ++i) {
      tasks_.push_back(runtime::Go("nuker", [this] {
        while (!stop_.load()) nukeAllSniffers();
      }));
    }
  }
  ~Nukers() {
    stop_.store(true);
    for (auto& t : tasks_) t.Join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<runtime::Task> tasks_;
};

// Breaks from other tasks race the end of a capture; none may reach a
// source after it was closed.
TEST(SnifferTest, BreaksRacingTheEndOfRun) {
  Nukers nukers;
  for (int round = 0; round < 200; ++round) {
    Rig rig(round % 2 == 0 ? CapSync : CapAsync, "race");
    rig.Start();
    Client cl(40000);
    cl.c.Request("GET a\r\n");
    rig.src->Feed(cl.Next());  // false when a break came first
    rig.Stop();
    EXPECT_EQ(rig.src->breaksAfterClose.load(), 0);
    EXPECT_TRUE(rig.src->Closed());
  }
}

// The libpcap source over a capture file.
class PcapFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "qm_sniffer_" + Pid() + ".pcap";
    Client c1(40001), c2(40002);
    c1.c.Handshake().Request("GET a\r\n").Reply("+1\r\n").Close();
    c2.c.Request("GET b\r\n").Reply("+2\r\n");
    for (const auto& s : c1.c.Segments()) segs_.push_back(s);
    for (const auto& s : c2.c.Segments()) segs_.push_back(s);
    auto w = testing::frames::PcapWriter::Open(path_, pcap::pkt::kLinkEthernet);
    ASSERT_TRUE(w.has_value());
    for (const auto& s : segs_) (*w)->Write(s);
    (*w)->Close();
  }
  void TearDown() override { std::remove(path_.c_str()); }

  std::shared_ptr<LibpcapTcpPacketGenerator> Open() {
    auto h = pcap::Pcap::OpenOffline(path_);
    EXPECT_TRUE(h.has_value());
    return h ? std::make_shared<LibpcapTcpPacketGenerator>(*h) : nullptr;
  }

  std::string path_;
  std::vector<testing::frames::Segment> segs_;
};

TEST_F(PcapFileTest, GetPacketReadsToTheEnd) {
  auto g = Open();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Datalink(), pcap::pkt::kLinkEthernet);
  auto n = g->Setfilter("tcp port 6379");
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_GT(*n, 0u);
  for (const auto& s : segs_) {
    auto p = g->GetPacket();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Payload, s.tcp.payload);
    EXPECT_EQ(p->Seq, s.tcp.seq);
  }
  for (int i = 0; i < 2; ++i) {
    auto end = g->GetPacket();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().Is(runtime::ErrEOF()));
  }
  g->Close();
  g->BreakLoop();  // a closed handle ignores breaks
}

TEST_F(PcapFileTest, RunOverAFile) {
  auto g = Open();
  ASSERT_TRUE(g);
  auto s = std::make_shared<TcpConnectionSniffer>(g);
  auto hs = std::make_shared<Handlers>();
  auto events = runtime::MakeChan<ConnectionState>(64);
  s->device = "file";
  s->bindings = {Bind("127.0.0.1", 6379)};
  s->SetHandlerFactory(Handlers::Factory(hs));
  s->ConnectionEvent = events;
  s->Run(10);
  EXPECT_EQ(hs->Of(1), (Lines{"resp -", "clear", "resp -", "clear", "resp -", "req GET a\r\n",
                              "resp +1\r\n", "resp -", "clear"}));
  EXPECT_EQ(hs->Of(2),
            (Lines{"resp -", "reset", "req -", "req GET b\r\n", "resp +2\r\n", "resp -", "clear"}));
  Events got;
  while (auto e = events->TryRecv()) got.push_back(*e);
  EXPECT_EQ(got, (Events{ConnOpenSyn, ConnCloseFin, ConnOpenNoSyn}));
  EXPECT_FALSE(s->GetPacketStats().has_value());
}

// A record the library cannot read ends the capture with the library's
// error: logged, given by Run and by the one-packet read, never taken for
// the end of the file.
TEST_F(PcapFileTest, CorruptRecordIsReportedNotTakenForTheEnd) {
  {
    std::ofstream f(path_, std::ios::binary | std::ios::app);
    const uint32_t header[4] = {1700000000, 0, 0x7ffffff0, 0x7ffffff0};
    f.write(reinterpret_cast<const char*>(header), sizeof header);
    f.write(std::string(64, 'x').data(), 64);
  }
  auto out = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scoped(out);
  LevelScope level(log::kInfo);
  auto g = Open();
  ASSERT_TRUE(g);
  auto s = std::make_shared<TcpConnectionSniffer>(g);
  auto hs = std::make_shared<Handlers>();
  s->device = "file";
  s->bindings = {Bind("127.0.0.1", 6379)};
  s->SetHandlerFactory(Handlers::Factory(hs));
  auto st = s->Run(10);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("2147483632"), std::string::npos) << st.error().Text();
  EXPECT_NE(out->Text().find("[WARN]"), std::string::npos) << out->Text();
  EXPECT_NE(out->Text().find("[file] TCP sniffer: capture read failed: " + st.error().Text()),
            std::string::npos)
      << out->Text();
  // What came before the bad record was handled.
  EXPECT_TRUE(hs->Has("h1 req GET a\r\n"));
  EXPECT_TRUE(hs->Has("h2 req GET b\r\n"));

  auto g2 = Open();
  ASSERT_TRUE(g2);
  for (size_t i = 0; i < segs_.size(); ++i) ASSERT_TRUE(g2->GetPacket().has_value());
  auto bad = g2->GetPacket();
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().Is(runtime::ErrEOF()));
  EXPECT_EQ(bad.error().Text(), st.error().Text());
}

// Real capture handles broken from other tasks while their Run ends: the
// registry keeps every handle alive, and a closed one ignores the break.
TEST_F(PcapFileTest, BreaksRacingTheEndOfRun) {
  Nukers nukers;
  for (int round = 0; round < 30; ++round) {
    auto g = Open();
    ASSERT_TRUE(g);
    auto s = std::make_shared<TcpConnectionSniffer>(g);
    s->device = "race-file";
    s->bindings = {Bind("127.0.0.1", 6379)};
    s->SetHandlerFactory(Handlers::Factory(std::make_shared<Handlers>()));
    s->syncMode = round % 2 == 0 ? CapSync : CapAsync;
    s->Run(10);
    EXPECT_FALSE(s->GetPacketStats().has_value());
  }
}

}  // namespace
}  // namespace qm::proto::tcp::sniffer
