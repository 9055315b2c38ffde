#include "queryagent/metrics_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "checkin/checkin.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/format.h"
#include "runtime/task.h"
#include "testing/needs/needs.h"
#include "testing/siblingpeer/siblingpeer.h"

namespace qm::queryagent {
namespace {

using namespace std::chrono_literals;
using api_client::QuerySample;
using common::MetricAgentData;
using nlohmann::json;

#define REQUIRE_PEER() QM_NEED(testing::siblingpeer::Problem())

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// What the Go peer prints for a sample it decoded.
json peerView(const QuerySample& s) {
  json internal = nullptr;
  if (!s.Internal.empty()) {
    internal = json::object();
    for (const auto& [k, v] : s.Internal) internal[k] = hex(v);
  }
  json rules = nullptr;
  if (!s.FailedRules.empty()) {
    rules = json::array();
    for (const auto& r : s.FailedRules) rules.push_back({{"Id", r.Id}, {"Message", r.Message}});
  }
  json explain = nullptr;
  if (s.ExplainError) {
    explain = {{"Code", s.ExplainError->Code},
               {"CodeStr", s.ExplainError->CodeStr},
               {"Message", s.ExplainError->Message}};
  }
  return {{"Query", s.Query},
          {"Database", s.Database},
          {"User", s.User},
          {"Origin", s.Origin},
          {"ApplicationName", s.ApplicationName},
          {"Host", s.Host},
          {"Ts", s.Ts},
          {"Latency", s.Latency},
          {"Text", hex(s.Text)},
          {"Truncated", s.Truncated},
          {"SampleError", s.SampleError},
          {"SampleWarnings", s.SampleWarnings},
          {"PlanSet", false},
          {"FailedRules", rules},
          {"ExplainError", explain},
          {"ConnectionId", s.ConnectionId},
          {"Internal", internal},
          {"InternalSet", !s.Internal.empty()},
          {"TextEmptyReason", s.TextEmptyReason}};
}

// Sample number i, with fields that vary in value and presence; Text and
// Internal hold bytes that are not text.
QuerySample sampleNo(int i) {
  QuerySample s;
  s.Query = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
  s.Database = runtime::Format("db%d", i % 16);
  s.User = i % 4 == 0 ? "" : "us\xC3\xA9r";
  s.Origin = runtime::Format("127.0.0.1:%d", 40000 + i);
  s.ApplicationName = i % 5 == 0 ? "app" : "";
  s.Host = 7;
  s.Ts = 1700000000u + static_cast<uint32_t>(i);
  s.Latency = i % 3 == 0 ? 0 : 0.000125 * i;
  if (i % 7 != 6) {
    s.Text = runtime::Format("SET k%d ", i) + std::string("\0\xFF\x80\n", 4);
  } else {
    s.TextEmptyReason = "too long";
  }
  s.Truncated = i % 2 == 1;
  s.SampleError = i % 6 == 0 ? "ERR wrong" : "";
  s.SampleWarnings = static_cast<uint32_t>(i % 3);
  s.ConnectionId = runtime::Format("c%d", i);
  if (i % 3 == 1) s.Internal = {{"args", std::string("\x01\x00\xFE", 3)}, {"", ""}};
  if (i % 8 == 5) s.FailedRules = {{"r1", "slow"}, {"r2", ""}};
  if (i % 8 == 3) s.ExplainError = api_client::ExplainError{};
  if (i % 8 == 7) s.ExplainError = api_client::ExplainError{-3, "E3", "no plan"};
  return s;
}

// Every message a SampleWriter sends, each write on its own.
struct Capture {
  std::vector<std::string> writes;
  SampleWriter writer() {
    return SampleWriter([this](std::span<const uint8_t> b) -> runtime::Status {
      writes.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      return {};
    });
  }
  std::string all(size_t from = 0) const {
    std::string s;
    for (size_t i = from; i < writes.size(); ++i) s += writes[i];
    return s;
  }
};

std::string spaced(std::string_view b) {
  std::string s;
  for (unsigned char c : b) s += (s.empty() ? "" : " ") + runtime::Format("%02X", int64_t{c});
  return s;
}

TEST(SampleWriterTest, DefinitionsOnceThenOneMessagePerSample) {
  Capture cap;
  SampleWriter w = cap.writer();
  QuerySample s;
  s.Query = 5;
  s.Host = 7;
  s.Ts = 1000;
  s.Latency = 0.5;
  s.Text = "GET k";
  ASSERT_TRUE(w.Write(s).has_value());
  ASSERT_EQ(cap.writes.size(), 6u);
  EXPECT_EQ(cap.writes[0].size(), 272u);
  EXPECT_EQ(spaced(cap.writes[5]),
            "16 FF 82 01 05 05 07 01 FE 03 E8 01 FE E0 3F 01 05 47 45 54 20 6B 00");
  // Empty text, Truncated false and Latency 0 stay out; no more definitions.
  QuerySample bare;
  bare.Query = 5;
  ASSERT_TRUE(w.Write(bare).has_value());
  ASSERT_EQ(cap.writes.size(), 7u);
  EXPECT_EQ(spaced(cap.writes[6]), "05 FF 82 01 05 00");
  // A fresh writer (a new connection) defines the types again.
  Capture again;
  SampleWriter w2 = again.writer();
  ASSERT_TRUE(w2.Write(bare).has_value());
  ASSERT_EQ(again.writes.size(), 6u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(again.writes[i], cap.writes[i]) << i;
}

TEST(SampleWriterTest, GoDecodesEveryFieldOfEverySample) {
  REQUIRE_PEER();
  Capture cap;
  SampleWriter w = cap.writer();
  std::vector<QuerySample> samples;
  for (int i = 0; i < 24; ++i) samples.push_back(sampleNo(i));
  // A sample with every field at its limit.
  QuerySample big = sampleNo(1);
  big.Query = UINT64_MAX;
  big.Host = UINT64_MAX;
  big.Ts = UINT32_MAX;
  big.SampleWarnings = UINT32_MAX;
  big.Latency = -0.0;
  big.Text = std::string(20000, '\xAB');
  samples.push_back(big);
  for (const QuerySample& s : samples) ASSERT_TRUE(w.Write(s).has_value());
  auto lines = testing::siblingpeer::Decode(cap.all());
  ASSERT_TRUE(lines.has_value()) << lines.error().Text();
  ASSERT_EQ(lines->size(), samples.size() + 1);
  for (size_t i = 0; i < samples.size(); ++i) {
    json got = json::parse((*lines)[i]);
    EXPECT_EQ(got["sample"], peerView(samples[i])) << "sample " << i;
  }
  EXPECT_EQ(json::parse(lines->back())["end"], "EOF");
}

TEST(MetricAgentDataSinkTest, TakesTheSiblingsRecordsAndRefusesAWideType) {
  REQUIRE_PEER();
  auto readAll = [](const std::string& bytes, std::vector<MetricAgentData>* recs) {
    size_t pos = 0;
    recstream::Reader r([&](std::span<uint8_t> b) -> runtime::Result<size_t> {
      if (pos == bytes.size()) return runtime::Fail(runtime::ErrEOF());
      size_t n = std::min(b.size(), bytes.size() - pos);
      std::memcpy(b.data(), bytes.data() + pos, n);
      pos += n;
      return n;
    });
    for (;;) {
      MetricAgentDataSink sink;
      auto st = r.Read(sink);
      if (!st) return st.error().Text();
      recs->push_back(sink.rec);
    }
  };
  auto data = testing::siblingpeer::Emit("agentdata");
  ASSERT_TRUE(data.has_value());
  std::vector<MetricAgentData> recs;
  EXPECT_EQ(readAll(*data, &recs), "EOF");
  EXPECT_THAT(recs, ::testing::ElementsAre(
                        MetricAgentData{1, "a", "b"}, MetricAgentData{0, "skipped", ""},
                        MetricAgentData{255, "name", "value"},
                        MetricAgentData{2, "\xC3\xBCn\xC3\xAF", std::string(5000, 'x')}));
  auto extra = testing::siblingpeer::Emit("extra");
  ASSERT_TRUE(extra.has_value());
  recs.clear();
  EXPECT_EQ(readAll(*extra, &recs), "EOF");
  EXPECT_THAT(recs,
              ::testing::ElementsAre(MetricAgentData{7, "n", "v"}, MetricAgentData{9, "n", "v"}));
  auto wide = testing::siblingpeer::Emit("type300");
  ASSERT_TRUE(wide.has_value());
  recs.clear();
  EXPECT_EQ(readAll(*wide, &recs), "record stream: MetricAgentData Type 300 is above 255");
  EXPECT_TRUE(recs.empty());
}

TEST(LinkStopHolderTest, ClosesTheRequestStoredBeforeOrAfterClose) {
  LinkStopHolder before;
  auto a = runtime::MakeChan<bool>(0);
  before.Store(a);
  EXPECT_FALSE(a->Closed());
  before.Close();
  EXPECT_TRUE(a->Closed());

  LinkStopHolder after;
  after.Close();
  EXPECT_FALSE(after.Stored());
  auto b = runtime::MakeChan<bool>(0);
  after.Store(b);
  EXPECT_TRUE(b->Closed());
  after.Close();
}

TEST(MetricsLinkPathTest, JoinsRunDirNameAndHost) {
  EXPECT_EQ(MetricsLinkPath("/var/run/quillmoor", "qm-redis-metrics", 123),
            "/var/run/quillmoor/qm-redis-metrics_123/ipc");
  EXPECT_EQ(MetricsLinkPath("/run/x/", "m", 0), "/run/x/m_0/ipc");
}

// A connected pair: the work function's connection and our end of it.
struct Pair {
  common::Conn conn;
  int other = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn = std::make_shared<npipe::PipeConn>(fds[0], "pair");
    other = fds[1];
  }
  ~Pair() {
    conn->Close();
    closeOther();
  }
  void closeOther() {
    if (other >= 0) ::close(other);
    other = -1;
  }
  // Everything written to our end until the connection closes.
  std::string drain() {
    conn->Close();
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(other, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
    return s;
  }
};

std::string status(const std::string& name) {
  for (const auto& t : checkin::Snapshot().Tasks) {
    if (t.Name == name) return t.Status;
  }
  return "";
}

class WorkFunctionTest : public ::testing::Test {
 protected:
  void SetUp() override { checkin::ResetForTest(); }
};

TEST_F(WorkFunctionTest, ASampleWhoseWriteFailedGoesFirstOnTheNextConnectionOnce) {
  REQUIRE_PEER();
  auto samples = runtime::MakeChan<QuerySample>(8);
  common::CommFunc fn = forwardSamples(samples);
  runtime::Done restart;

  // The peer is gone: the write fails and the link is asked to redial.
  {
    Pair p;
    p.closeOther();
    ASSERT_TRUE(samples->TrySend(sampleNo(1)));
    EXPECT_EQ(fn(p.conn, restart), common::CommFuncRestart);
    EXPECT_EQ(status("forwardSamples"), "Exited");
  }
  // Next connection: the kept sample first, then the queue; the restart
  // signal ends the function.
  {
    Pair p;
    ASSERT_TRUE(samples->TrySend(sampleNo(2)));
    runtime::Done r;
    runtime::Task t = runtime::Go("writer", [&] { EXPECT_EQ(fn(p.conn, r), 0); });
    while (samples->Len() > 0) std::this_thread::sleep_for(1ms);
    r.Close();
    t.Join();
    EXPECT_EQ(status("forwardSamples"), "ExitedOK");
    auto lines = testing::siblingpeer::Decode(p.drain());
    ASSERT_TRUE(lines.has_value());
    ASSERT_EQ(lines->size(), 3u);
    EXPECT_EQ(json::parse((*lines)[0])["sample"], peerView(sampleNo(1)));
    EXPECT_EQ(json::parse((*lines)[1])["sample"], peerView(sampleNo(2)));
  }
  // A sample whose second write fails too is dropped.
  for (int i = 0; i < 2; ++i) {
    Pair p;
    p.closeOther();
    if (i == 0) {
      ASSERT_TRUE(samples->TrySend(sampleNo(3)));
    }
    EXPECT_EQ(fn(p.conn, restart), common::CommFuncRestart);
  }
  {
    Pair p;
    samples->Close();
    EXPECT_EQ(fn(p.conn, restart), common::CommFuncStop);
    EXPECT_EQ(p.drain(), "");
  }
}

TEST_F(WorkFunctionTest, ReaderPassesRecordsOfNonZeroTypeAndEndsOnTheFirstError) {
  REQUIRE_PEER();
  struct Case {
    const char* stream;
    std::vector<MetricAgentData> want;
  };
  const Case cases[] = {
      {"agentdata",
       {{1, "a", "b"}, {255, "name", "value"}, {2, "\xC3\xBCn\xC3\xAF", std::string(5000, 'x')}}},
      {"type300", {}},
      {"notrecord", {}},
  };
  for (const Case& c : cases) {
    auto bytes = testing::siblingpeer::Emit(c.stream);
    ASSERT_TRUE(bytes.has_value());
    auto received = runtime::MakeChan<MetricAgentData>(16);
    Pair p;
    ASSERT_EQ(::write(p.other, bytes->data(), bytes->size()), ssize_t(bytes->size()));
    p.closeOther();
    runtime::Done restart;
    EXPECT_EQ(collectServerVars(received)(p.conn, restart), common::CommFuncRestart) << c.stream;
    received->Close();
    std::vector<MetricAgentData> got;
    while (auto r = received->Recv()) got.push_back(*r);
    EXPECT_EQ(got, c.want) << c.stream;
  }
  // No queue: read and dropped.
  auto bytes = testing::siblingpeer::Emit("agentdata");
  Pair p;
  ASSERT_EQ(::write(p.other, bytes->data(), bytes->size()), ssize_t(bytes->size()));
  p.closeOther();
  runtime::Done restart;
  EXPECT_EQ(collectServerVars(nullptr)(p.conn, restart), common::CommFuncRestart);
}

// A sibling that refuses every stream ends each connection with an error:
// one WARN a minute, the next one counting those left out.
TEST_F(WorkFunctionTest, ConnectionErrorsWarnOnceAMinute) {
  runtime::FakeClock clock;
  runtime::ScopedClock useClock(clock);
  auto out = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scoped(out);
  common::CommFunc reader = collectServerVars(nullptr);
  auto refuse = [](const common::CommFunc& fn, const std::shared_ptr<QuerySampleChan>& q) {
    Pair p;
    p.closeOther();
    if (q) {
      EXPECT_TRUE(q->TrySend(sampleNo(1)));
    }
    runtime::Done restart;
    EXPECT_EQ(fn(p.conn, restart), common::CommFuncRestart);
  };
  auto samples = runtime::MakeChan<QuerySample>(8);
  common::CommFunc writer = forwardSamples(samples);
  for (int i = 0; i < 5; ++i) {
    refuse(reader, nullptr);
    refuse(writer, samples);
    clock.Advance(10s);
  }
  clock.Advance(11s);
  refuse(reader, nullptr);
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 3u) << out->Text();
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::HasSubstr("[WARN]"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("] error reading server vars: EOF"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("] error encoding sample:"));
  EXPECT_THAT(lines[2],
              ::testing::HasSubstr("] error reading server vars: EOF (and 4 more since the last)"));
}

core::ts::Ts statusTs(const std::string& name) {
  for (const auto& t : checkin::Snapshot().Tasks) {
    if (t.Name == name) return t.Ts;
  }
  return 0;
}

// True once `done` holds; false only if it never does (a minute of real
// time: a bound against a hang, not a measure of speed).
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Ends a work function's task (`end` makes it return) before the frame it
// uses goes, also when an assertion returns early.
struct EndsFirst {
  runtime::Task& task;
  std::function<void()> end;
  ~EndsFirst() {
    if (!task.Joinable()) return;
    end();
    task.Join();
  }
};

// The byte length of the stream's messages up to the last one.
size_t beforeLastMessage(const std::string& stream) {
  size_t at = 0, last = 0;
  while (at < stream.size()) {
    last = at;
    const auto b = static_cast<uint8_t>(stream[at++]);
    uint64_t n = b;
    if (b >= 128) {
      n = 0;
      for (int k = 0; k < 256 - b; ++k) n = n << 8 | static_cast<uint8_t>(stream[at++]);
    }
    at += n;
  }
  return last;
}

// A working link keeps its check-in fresh: each sample written and each
// record read marks its state OK again, with the time of that exchange.
TEST_F(WorkFunctionTest, EveryExchangeRefreshesTheCheckin) {
  REQUIRE_PEER();
  runtime::FakeClock clock;
  runtime::ScopedClock useClock(clock);
  {
    auto samples = runtime::MakeChan<QuerySample>(8);
    Pair p;
    runtime::Done restart;
    runtime::Task t =
        runtime::Go("writer", [&] { EXPECT_EQ(forwardSamples(samples)(p.conn, restart), 0); });
    EndsFirst ends{t, [&] { restart.Close(); }};
    ASSERT_TRUE(samples->TrySend(sampleNo(1)));
    ASSERT_TRUE(eventually([] { return status("forwardSamples") == "OK"; }));
    const core::ts::Ts first = statusTs("forwardSamples");
    clock.Advance(90s);
    ASSERT_TRUE(samples->TrySend(sampleNo(2)));
    EXPECT_TRUE(eventually([&] { return statusTs("forwardSamples") == first + 90; }));
    restart.Close();
    t.Join();
  }
  {
    auto bytes = testing::siblingpeer::Emit("agentdata");
    ASSERT_TRUE(bytes.has_value());
    const size_t split = beforeLastMessage(*bytes);
    Pair p;
    ASSERT_EQ(::write(p.other, bytes->data(), split), ssize_t(split));
    runtime::Done restart;
    runtime::Task t = runtime::Go("reader", [&] {
      EXPECT_EQ(collectServerVars(nullptr)(p.conn, restart), common::CommFuncRestart);
    });
    EndsFirst ends{t, [&] { p.closeOther(); }};
    ASSERT_TRUE(eventually([] { return status("collectServerVars") == "OK"; }));
    const core::ts::Ts first = statusTs("collectServerVars");
    clock.Advance(90s);
    ASSERT_EQ(::write(p.other, bytes->data() + split, bytes->size() - split),
              ssize_t(bytes->size() - split));
    EXPECT_TRUE(eventually([&] { return statusTs("collectServerVars") == first + 90; }));
    p.closeOther();
    t.Join();
  }
}

TEST_F(WorkFunctionTest, AStalledConsumerDoesNotHoldTheReaderPastTheConnection) {
  REQUIRE_PEER();
  auto bytes = testing::siblingpeer::Emit("agentdata");
  ASSERT_TRUE(bytes.has_value());
  auto received = runtime::MakeChan<MetricAgentData>(0);  // nobody receives
  Pair p;
  ASSERT_EQ(::write(p.other, bytes->data(), bytes->size()), ssize_t(bytes->size()));
  runtime::Done restart;
  runtime::Task t = runtime::Go("reader", [&] {
    EXPECT_EQ(collectServerVars(received)(p.conn, restart), common::CommFuncRestart);
  });
  while (received->BlockedSenders() == 0) std::this_thread::sleep_for(1ms);
  // What the link does when it drops the connection.
  restart.Close();
  p.conn->Close();
  t.Join();
}

// The link against the Go peer on a pipe directory of its own.
class MetricsLinkTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kHost = 7;
  static constexpr const char* kRunDir = "/run/qmtest";

  void SetUp() override {
    REQUIRE_PEER();
    char tmpl[] = "/tmp/qm_mlink_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("__QM_PIPE_DIR", dir_.c_str(), 1);
    checkin::ResetForTest();
    auto pipe = common::resolve(MetricsLinkPath(kRunDir, "qm-redis-metrics", kHost));
    ASSERT_TRUE(pipe.has_value());
    sock_ = dir_ + "/" + pipe->substr(std::string_view("\\\\.\\pipe\\").size());
  }
  void TearDown() override {
    peer_.Stop();
    if (link_.Joinable()) {
      stop_->Close();
      link_.Join();
    }
    ::unsetenv("__QM_PIPE_DIR");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void start(std::shared_ptr<QuerySampleChan> samples) {
    link_ = runtime::Go("metrics-link", [=, this] {
      ConnectToMetrics(samples, quit_, kRunDir, kHost, received_, stop_);
    });
  }

  // The next line of the peer that `key` names, skipping the others.
  json next(const std::string& key) {
    for (;;) {
      auto line = peer_.NextLine(10s);
      if (!line) {
        ADD_FAILURE() << "no '" << key << "' line from the peer";
        return nullptr;
      }
      json j = json::parse(*line);
      if (j.contains(key)) return j;
    }
  }

  std::string dir_;
  std::string sock_;
  testing::siblingpeer::Server peer_;
  std::shared_ptr<runtime::Chan<int>> quit_ = runtime::MakeChan<int>(0);
  std::shared_ptr<MetricAgentDataChan> received_ = runtime::MakeChan<MetricAgentData>(64);
  std::shared_ptr<LinkStopHolder> stop_ = std::make_shared<LinkStopHolder>();
  runtime::Task link_;
};

TEST_F(MetricsLinkTest, SamplesReachTheRestartedPeerOnceEachAndTheEndStopsTheLink) {
  auto samples = runtime::MakeChan<QuerySample>(102);
  ASSERT_TRUE(peer_.Start(sock_, 3, 0).has_value());
  start(samples);
  int n = 0;
  // expect: the next sample the peer reports is number `n`, on connection `conn`.
  auto expectNext = [&](int conn) {
    json j = next("sample");
    EXPECT_EQ(j["conn"], conn) << "sample " << n;
    EXPECT_EQ(j["sample"], peerView(sampleNo(n))) << "sample " << n;
    ++n;
  };

  // A burst on one connection.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(samples->TrySend(sampleNo(i)));
  for (int i = 0; i < 30; ++i) expectNext(1);
  // The peer's records of non-zero Type arrive.
  EXPECT_EQ(received_->Recv(), (MetricAgentData{1, "var1", "value1/conn1"}));
  EXPECT_EQ(received_->Recv(), (MetricAgentData{2, "var2", "value2/conn1"}));

  // The peer dies; samples taken meanwhile wait in the queue or, when one
  // met the dead connection, go first on the next.
  peer_.Stop();
  for (int i = 30; i < 35; ++i) ASSERT_TRUE(samples->TrySend(sampleNo(i)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(peer_.Start(sock_, 3, 0).has_value());
  for (int i = 30; i < 35; ++i) expectNext(1);

  // A peer that closes each connection after two samples. What is written
  // after that is lost with the peer's buffer (nothing acknowledges a
  // sample), so each sample goes once the one before is reported and,
  // after a close, once the peer has closed: then none may be lost.
  peer_.Stop();
  ASSERT_TRUE(peer_.Start(sock_, 3, 2).has_value());
  for (int conn = 1; conn <= 3; ++conn) {
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(samples->TrySend(sampleNo(n)));
      expectNext(conn);
    }
    EXPECT_EQ(next("closed")["conn"], conn);
  }

  // The end of the queue ends the link, which then reports 1.
  ASSERT_TRUE(samples->TrySend(sampleNo(n)));
  expectNext(4);
  samples->Close();
  EXPECT_EQ(next("end")["conn"], 4);
  EXPECT_EQ(quit_->Recv(), 1);
  link_.Join();
  EXPECT_EQ(status("connectToMetrics"), "ExitedOK");
}

TEST_F(MetricsLinkTest, WithoutSamplesOnlyTheReaderRunsUntilTheStop) {
  ASSERT_TRUE(peer_.Start(sock_, 4, 0).has_value());
  start(nullptr);
  EXPECT_EQ(received_->Recv(), (MetricAgentData{1, "var1", "value1/conn1"}));
  EXPECT_EQ(received_->Recv(), (MetricAgentData{2, "var2", "value2/conn1"}));
  EXPECT_EQ(status("forwardSamples"), "");
  EXPECT_EQ(status("collectServerVars"), "OK");
  stop_->Close();
  EXPECT_EQ(next("end")["conn"], 1);
  EXPECT_EQ(quit_->Recv(), 1);
  link_.Join();
}

}  // namespace
}  // namespace qm::queryagent
