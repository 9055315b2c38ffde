#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "proto/tcp/sniffer/reassembly/reassembly.h"
#include "proto/tcp/sniffer/reassembly/recorder_test.h"
#include "runtime/clock.h"
#include "runtime/format.h"
#include "runtime/task.h"
#include "testing/frames/frames.h"

namespace qm::proto::tcp::sniffer {
namespace {

using std::chrono::milliseconds;
using testing::frames::Conversation;
using testing::frames::Side;
using testutil::Eventually;
using testutil::NeedMore;
using Lines = std::vector<std::string>;

class TestOwner : public connectionOwner {
 public:
  std::string ownerDevice() const override { return "lo"; }
  void connStopped(tcpConnection&) override { stopped++; }
  void connFaulted(tcpConnection&) override { faulted++; }
  std::atomic<int> stopped{0};
  std::atomic<int> faulted{0};
};

// A connection on its own processing task, with time on a fake clock.
class AsyncTest : public ::testing::Test {
 protected:
  AsyncTest()
      : conv_({"127.0.0.1", 40000}, {"127.0.0.1", 6379}),
        log_(std::make_shared<testutil::CallLog>(testing::frames::ConversationOptions{}.start)),
        script_(std::make_shared<testutil::Script>()),
        owner_(std::make_shared<TestOwner>()),
        conn_(std::make_shared<tcpConnection>(
            7, std::make_unique<testutil::Recorder>(log_, script_))) {
    conv_.Handshake();
  }

  void Start() {
    conn_->setAsyncMode(owner_);
    EXPECT_EQ(conn_->syncStatus.load(), connAsync);
    EXPECT_EQ(owner_->activeAsyncConns.load(), 1);
    Send(0, 3);
    EXPECT_EQ(log_->Next(4), (Lines{"resp@zero -", "clear", "resp@zero -", "clear"}));
  }
  void Send(size_t from, size_t to) { SendOf(conv_, *conn_, from, to); }
  // Queues segments [from, to) of `conv` on `conn`, leaving out bare ACKs.
  static void SendOf(const Conversation& conv, tcpConnection& conn, size_t from, size_t to) {
    const auto& segs = conv.Segments();
    for (size_t i = from; i < to && i < segs.size(); ++i) {
      TcpPacket p = segs[i].Packet();
      if (p.Payload.empty() && (p.Flags & pcap::pkt::kFlagSYN) == 0) continue;
      EXPECT_TRUE(conn.enqueue(p));
    }
  }
  // Lets the flush timer run out after `d`: waits until the task has armed
  // it, then moves the clock. Fails when the task arms nothing.
  void Expire(runtime::Duration d) {
    ASSERT_TRUE(Eventually([&] { return clock_.Waiters() >= 1; })) << "no timer armed";
    clock_.Advance(d);
  }
  // After a step that must not flush: the task is waiting on a timer again
  // and has made no call meanwhile.
  void ExpectQuietAndArmed() {
    ASSERT_TRUE(Eventually([&] { return clock_.Waiters() >= 1; })) << "no timer armed";
    EXPECT_EQ(log_->Pending(), 0u);
  }
  void ExpectFinished() {
    EXPECT_TRUE(Eventually([&] { return conn_->syncStatus.load() == connClosed; }));
    EXPECT_TRUE(Eventually([&] { return owner_->activeAsyncConns.load() == 0; }));
  }
  // Returns once the task has finished every step it was given, its timer
  // (re)armed: seeing a handler's call is not enough, as the task arms after
  // it. A segment of a second connection on the same task is handled only
  // after them. 19 falls on the same task as 7 for any count of tasks up to 4.
  void Settle() {
    if (!probe_) {
      probe_ = std::make_shared<tcpConnection>(
          19,
          std::make_unique<testutil::Recorder>(probeLog_, std::make_shared<testutil::Script>()));
      probe_->setAsyncMode(probeOwner_);
      probeConv_.Handshake();
    }
    probeConv_.Request("PING\r\n");
    const size_t sent = probeSent_;
    probeSent_ = probeConv_.Segments().size();
    SendOf(probeConv_, *probe_, sent, probeSent_);
    ASSERT_TRUE(Eventually([&] {
      for (const std::string& line : probeLog_->Take()) {
        if (line.find("PING") != std::string::npos) return true;
      }
      return false;
    })) << "the task never reached the probe";
  }
  void TearDown() override {
    if (probe_) {
      probe_->close();
      EXPECT_TRUE(Eventually([&] { return probeOwner_->activeAsyncConns.load() == 0; }));
    }
  }

  runtime::FakeClock clock_;
  runtime::ScopedClock scoped_{clock_};
  Conversation conv_;
  std::shared_ptr<testutil::CallLog> log_;
  std::shared_ptr<testutil::Script> script_;
  std::shared_ptr<TestOwner> owner_;
  std::shared_ptr<tcpConnection> conn_;
  Conversation probeConv_{{"127.0.0.1", 40001}, {"127.0.0.1", 6379}};
  std::shared_ptr<testutil::CallLog> probeLog_ =
      std::make_shared<testutil::CallLog>(testing::frames::ConversationOptions{}.start);
  std::shared_ptr<TestOwner> probeOwner_ = std::make_shared<TestOwner>();
  std::shared_ptr<tcpConnection> probe_;
  size_t probeSent_ = 0;
};

TEST_F(AsyncTest, PendingDataIsForcedOut12Point6SecondsAfterTheLastPendingAnswer) {
  conv_.Request("GET ");
  script_->requests = {NeedMore(), NeedMore()};
  Start();
  Send(3, 4);
  EXPECT_EQ(log_->Next(2), (Lines{"resp@zero -", "req@3 GET "}));
  for (int ms : {200, 400, 800, 1600, 3200}) {
    Expire(milliseconds(ms));
    ExpectQuietAndArmed();
  }
  Expire(milliseconds(6399));
  ExpectQuietAndArmed();
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(log_->Next(2), (Lines{"req@3 GET ", "req@3 -"}));
  // Nothing is pending any more: the task waits for packets only.
  EXPECT_TRUE(Eventually([&] { return clock_.Waiters() == 0; }));
  conn_->close();
  EXPECT_EQ(log_->Next(2), (Lines{"resp@zero -", "clear"}));
  ExpectFinished();
}

TEST_F(AsyncTest, MoreDataInThePendingDirectionTriesAtTheEndOfTheWait) {
  // The first segment is used up but more is wanted, the second is kept:
  // each arrives at the head of an empty buffer.
  conv_.Request("GET ").Request("a\r\n");
  script_->requests = {testutil::Answer{DecoderNeedMore, true}, NeedMore(), NeedMore()};
  Start();
  Send(3, 4);
  EXPECT_EQ(log_->Next(2), (Lines{"resp@zero -", "req@3 GET "}));
  Expire(milliseconds(200));  // nothing new: the wait doubles
  ExpectQuietAndArmed();
  Send(4, 5);
  EXPECT_EQ(log_->Next(1), (Lines{"req@4 a\r\n"}));
  Settle();  // the wait restarted before the clock moves
  // The flush attempt at the end of the wait is not forced: with no gap it
  // gives up nothing and the wait doubles again.
  Expire(milliseconds(400));
  EXPECT_EQ(log_->Next(1), (Lines{"req@4 a\r\n"}));
  ExpectQuietAndArmed();
  Expire(milliseconds(800));
  ExpectQuietAndArmed();
  conn_->close();
  EXPECT_EQ(log_->Next(3), (Lines{"req@4 a\r\n", "resp@zero -", "clear"}));
  ExpectFinished();
}

TEST_F(AsyncTest, ReplyEndsTheWait) {
  conv_.Request("GET a", 3).Reply("+OK\r\n");
  script_->requests = {NeedMore()};
  Start();
  Send(3, 4);
  EXPECT_EQ(log_->Next(2), (Lines{"resp@zero -", "req@3 GET"}));
  Send(4, 6);
  EXPECT_EQ(log_->Next(2), (Lines{"req@4 GET a", "resp@5 +OK\r\n"}));
  EXPECT_TRUE(Eventually([&] { return clock_.Waiters() == 0; }));
  conn_->close();
  EXPECT_EQ(log_->Next(2), (Lines{"resp@zero -", "clear"}));
  ExpectFinished();
}

TEST_F(AsyncTest, StopDropsEverythingAfterIt) {
  conv_.Request("\x16\x03\x01").Request("more").Reply("+OK\r\n");
  script_->requests = {testutil::Stop()};
  Start();
  Send(3, 6);
  EXPECT_EQ(log_->Next(2), (Lines{"resp@zero -", "req@3 \x16\x03\x01"}));
  EXPECT_TRUE(Eventually([&] { return owner_->stopped.load() == 1; }));
  EXPECT_EQ(conn_->syncStatus.load(), connAsyncStopped);
  conn_->close();
  EXPECT_EQ(log_->Next(1), (Lines{"clear"}));
  ExpectFinished();
  EXPECT_EQ(log_->Pending(), 0u);
}

TEST_F(AsyncTest, HandlerFaultEndsOnlyThisConnection) {
  auto out = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scoped(out);
  conv_.Request("GET ").Request("boom");
  script_->requests = {NeedMore(), testutil::Answer{DecoderDone, false, true}};
  Start();
  Send(3, 4);
  EXPECT_EQ(log_->Next(2), (Lines{"resp@zero -", "req@3 GET "}));
  // A flush makes the handler fault on the task; the task still flushes
  // and clears on its way out.
  Expire(milliseconds(200));
  Expire(milliseconds(400));
  Expire(milliseconds(800));
  Expire(milliseconds(1600));
  Expire(milliseconds(3200));
  Expire(milliseconds(6400));
  EXPECT_EQ(log_->Next(1), (Lines{"req@3 GET "}));
  EXPECT_EQ(log_->Next(3), (Lines{"req@3 GET ", "resp@zero -", "clear"}));
  ExpectFinished();
  EXPECT_EQ(owner_->faulted.load(), 1);
  bool found = false;
  for (const std::string& line : out->Lines()) {
    if (line.find("[WARN] pid[") != std::string::npos &&
        line.find("Recovered from panic: lo scripted fault") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found) << out->Text();
  // The queue is closed: later segments and a close are dropped.
  TcpPacket p = conv_.Segments()[4].Packet();
  EXPECT_FALSE(conn_->enqueue(p));
  conn_->close();
  EXPECT_EQ(conn_->syncStatus.load(), connClosed);
}

// Asynchronous connections share a few processing tasks however many there
// are, and each keeps a flush timer of its own: pending data is forced out
// no sooner than 12.6 s after it arrived, for every connection.
TEST(AsyncWorkersTest, ManyConnectionsShareAFewTasksAndKeepTheirOwnTimers) {
  runtime::FakeClock clock;
  runtime::ScopedClock scoped(clock);
  auto owner = std::make_shared<TestOwner>();
  constexpr int kConns = 40;
  struct One {
    std::shared_ptr<testutil::CallLog> log;
    std::shared_ptr<tcpConnection> conn;
    Lines lines;
    bool Has(const std::string& line) {
      for (std::string& l : log->Take()) lines.push_back(std::move(l));
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
  };
  std::vector<One> all;
  for (int i = 0; i < kConns; ++i) {
    Conversation conv({"127.0.0.1", static_cast<uint16_t>(40000 + i)}, {"127.0.0.1", 6379});
    conv.Handshake().Request("GET ");
    auto script = std::make_shared<testutil::Script>();
    script->requests = {NeedMore(), NeedMore()};
    auto log = std::make_shared<testutil::CallLog>(testing::frames::ConversationOptions{}.start);
    auto conn = std::make_shared<tcpConnection>(static_cast<tcpConnectionKey>(i),
                                                std::make_unique<testutil::Recorder>(log, script));
    conn->setAsyncMode(owner);
    for (const auto& seg : conv.Segments()) {
      TcpPacket p = seg.Packet();
      if (!p.Payload.empty() || (p.Flags & pcap::pkt::kFlagSYN) != 0) {
        EXPECT_TRUE(conn->enqueue(p));
      }
    }
    all.push_back(One{log, conn, {}});
  }
  for (One& c : all) ASSERT_TRUE(Eventually([&] { return c.Has("req@3 GET "); }));
  int tasks = 0;
  for (const runtime::TaskInfo& t : runtime::Tasks()) {
    tasks += t.name == "tcpConnection" && t.state == runtime::TaskState::kRunning;
  }
  EXPECT_GE(tasks, 1);
  EXPECT_LE(tasks, 4);

  // Moving the clock faster than the tasks follow only delays the timers.
  for (int ms = 0; ms < 12500; ms += 100) {
    clock.Advance(milliseconds(100));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (One& c : all) EXPECT_FALSE(c.Has("req@3 -"));
  for (One& c : all) {
    ASSERT_TRUE(Eventually([&] {
      clock.Advance(milliseconds(100));
      return c.Has("req@3 -");
    }));
  }
  for (One& c : all) c.conn->close();
  EXPECT_TRUE(Eventually([&] { return owner->activeAsyncConns.load() == 0; }));
  for (One& c : all) {
    EXPECT_EQ(c.conn->syncStatus.load(), connClosed);
    EXPECT_TRUE(c.Has("clear"));
  }
}

// Segments as the capture hands them over: the payload views a buffer that
// the capture reuses at once. Several capture tasks outrun the workers with
// payloads of up to 60000 bytes, so the workers' rings wrap and the tasks
// wait for room (large payloads go as clones in between); a second round
// of tasks takes over the first round's queues. Every connection still sees
// exactly its own bytes, in order.
TEST(AsyncWorkersTest, CaptureBuffersAreCopiedAndKeepTheirOrder) {
  auto owner = std::make_shared<TestOwner>();
  constexpr int kTasks = 2, kConnsPerTask = 3, kExchanges = 40;
  struct One {
    Conversation conv;
    std::shared_ptr<testutil::CallLog> log;
    std::shared_ptr<tcpConnection> conn;
    Lines expected;
  };
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245 + 12345;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 2; ++round) {
    std::vector<std::vector<One>> byTask(kTasks);
    for (int t = 0; t < kTasks; ++t) {
      for (int i = 0; i < kConnsPerTask; ++i) {
        const int id = round * 100 + t * 10 + i;
        One one{Conversation({"127.0.0.1", static_cast<uint16_t>(41000 + id)}, {"127.0.0.1", 6379}),
                std::make_shared<testutil::CallLog>(testing::frames::ConversationOptions{}.start),
                nullptr,
                {}};
        one.conv.Handshake();
        for (int x = 0; x < kExchanges; ++x) {
          // Mostly payloads copied into the rings; one in eight large enough
          // to travel as a clone.
          auto size = [&] { return next(8) == 0 ? 16384 + next(43616) : 1 + next(16383); };
          std::string req(size(), static_cast<char>('a' + (id + x) % 26));
          std::string resp(size(), static_cast<char>('A' + (id + x) % 26));
          req.replace(0, std::min<size_t>(req.size(), 8), runtime::Format("%08d", x), 0,
                      std::min<size_t>(req.size(), 8));
          one.conv.Request(req).Reply(resp);
          one.expected.push_back(req);
          one.expected.push_back(resp);
        }
        one.conn = std::make_shared<tcpConnection>(
            static_cast<tcpConnectionKey>(id),
            std::make_unique<testutil::Recorder>(one.log, std::make_shared<testutil::Script>()));
        one.conn->setAsyncMode(owner);
        byTask[t].push_back(std::move(one));
      }
    }
    std::vector<runtime::Task> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(runtime::Go("capture", [&conns = byTask[t]] {
        std::string buffer;  // the capture's one buffer
        const size_t segs = conns[0].conv.Segments().size();
        for (size_t k = 0; k < segs; ++k) {
          for (One& one : conns) {
            TcpPacket p = one.conv.Segments()[k].Packet();
            if (p.Payload.empty() && (p.Flags & pcap::pkt::kFlagSYN) == 0) continue;
            buffer.assign(p.Payload);
            p.Payload = buffer;
            p.storage.reset();
            p.Saved = false;
            EXPECT_TRUE(one.conn->enqueue(p));
            buffer.assign(buffer.size(), '#');
          }
        }
        for (One& one : conns) one.conn->close();
      }));
    }
    for (runtime::Task& t : tasks) t.Join();
    ASSERT_TRUE(Eventually([&] { return owner->activeAsyncConns.load() == 0; }));
    for (auto& conns : byTask) {
      for (One& one : conns) {
        Lines got;
        for (const std::string& line : one.log->Take()) {
          const size_t sp = line.find(' ');
          if (sp == std::string::npos || line.compare(sp, 2, " -") == 0) continue;
          got.push_back(line.substr(sp + 1));
        }
        ASSERT_EQ(got.size(), one.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_TRUE(got[i] == one.expected[i]) << "connection " << one.conn->key << " call " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qm::proto::tcp::sniffer
