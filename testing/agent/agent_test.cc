// The agent program end to end: it runs as a child process with its options
// on the command line, against a real redis-server and the stand-ins of the
// services it reports to (the cloud API over TLS, the local aggregator, the
// Go sibling agent), every one of them on loopback and started here.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api-client/records.h"
#include "common/agents.h"
#include "core/digest/redis/table.h"
#include "runtime/format.h"
#include "runtime/task.h"
#include "testing/agent/process.h"
#include "testing/agent/program_test.h"
#include "testing/aggsink/aggsink.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/httpserver/certs.h"
#include "testing/needs/needs.h"
#include "testing/redisserver/redisserver.h"
#include "testing/redisserver/replay/dump.h"
#include "testing/redisserver/replay/replay.h"
#include "testing/siblingpeer/siblingpeer.h"

namespace qm::testing::agent {
namespace {

using namespace std::chrono_literals;
using redisserver::BenchmarkOptions;
using redisserver::CommandCalls;

constexpr uint64_t kHost = 7;
constexpr std::string_view kToken = "e2e-t0ken-Q";
// Every benchmark connection sends it; nothing the agent writes may hold it.
constexpr std::string_view kPassword = "Pw-e2e-7c1f9a";
const std::string kMetricsURI = "mysql://agent:uri-pw@127.0.0.1:3306/";
// Bounds of whole runs; the ASan program is several times slower.

std::string ProgramProblem() {
  if (::access(kProgram, X_OK) != 0) return runtime::Format("%s was not built", kProgram);
  return "";
}

// What a source yields, read on a task of its own until Stop, so the peer
// behind it never meets a full buffer.
template <typename T>
class Collector {
 public:
  ~Collector() { Stop(); }
  void Start(std::string name, std::function<std::optional<T>()> next) {
    task_ = runtime::Go(std::move(name), [this, next = std::move(next)] {
      while (!stop_.load()) {
        if (auto v = next()) {
          std::lock_guard lock(mu_);
          items_.push_back(std::move(*v));
        }
      }
    });
  }
  void Stop() {
    stop_.store(true);
    if (task_.Joinable()) task_.Join();
  }
  std::vector<T> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::atomic<bool> stop_{false};
  runtime::Task task_;
  mutable std::mutex mu_;
  std::vector<T> items_;
};

// Every datagram the aggregator stand-in receives.
class SinkCollector {
 public:
  runtime::Status Start() {
    auto s = aggsink::Sink::ListenUDP();
    if (!s) return runtime::Fail(s.error());
    sink_ = std::move(*s);
    got_.Start("e2e-aggsink", [this] { return sink_->Next(50ms); });
    return {};
  }
  void Stop() { got_.Stop(); }
  std::string Address() const { return sink_->Address(); }
  std::vector<aggsink::Datagram> Got() const { return got_.Items(); }
  // The sum of every value sent under `name`.
  double Sum(std::string_view name) const {
    double sum = 0;
    for (const auto& d : Got()) {
      for (const auto& r : d.records) {
        if (r.name == name) sum += r.value;
      }
    }
    return sum;
  }
  // Sums by name of the names that begin with `prefix` and end with `suffix`,
  // keyed by what lies between.
  std::map<std::string, double> Sums(std::string_view prefix, std::string_view suffix) const {
    std::map<std::string, double> out;
    for (const auto& d : Got()) {
      for (const auto& r : d.records) {
        std::string_view n = r.name;
        if (n.size() > prefix.size() + suffix.size() && n.starts_with(prefix) &&
            n.ends_with(suffix)) {
          n.remove_prefix(prefix.size());
          n.remove_suffix(suffix.size());
          out[std::string(n)] += r.value;
        }
      }
    }
    return out;
  }

 private:
  std::unique_ptr<aggsink::Sink> sink_;
  Collector<aggsink::Datagram> got_;  // stops before the sink goes
};

// The Go sibling peer serving the agent's pipe, with every line it prints.
class PeerCollector {
 public:
  runtime::Status Start(const std::string& socket) {
    if (auto st = peer_.Start(socket, 0, 0); !st) return st;
    lines_.Start("e2e-peer", [this] { return peer_.NextLine(50ms); });
    return {};
  }
  ~PeerCollector() { Stop(); }
  void Stop() {
    lines_.Stop();
    peer_.Stop();
  }
  std::vector<std::string> Lines() const { return lines_.Items(); }
  std::vector<std::string> Samples() const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (Contains(l, "\"sample\"")) out.push_back(l);
    }
    return out;
  }

 private:
  siblingpeer::Server peer_;
  Collector<std::string> lines_;
};

// One CSV row per record, with quoted fields (doubled quotes, line feeds).
std::vector<std::vector<std::string>> ParseCsv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::exchange(field, {}));
    } else if (c == '\n') {
      row.push_back(std::exchange(field, {}));
      rows.push_back(std::exchange(row, {}));
    } else {
      field += c;
    }
  }
  if (!field.empty() || !row.empty()) {
    row.push_back(field);
    rows.push_back(row);
  }
  return rows;
}

// The agent and every peer it talks to, in one temporary directory.
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_NEED(ProgramProblem());
    QM_NEED_REDIS();
    QM_NEED_CAPTURE();
    QM_NEED(siblingpeer::Problem());
    redisserver::RedisServer::Options so;
    // The test's own INFO calls go to 127.0.0.2, which no capture of
    // 127.0.0.1 sees.
    so.binds = {"127.0.0.1", "127.0.0.2"};
    so.password = std::string(kPassword);
    auto st = server_.Start(so);
    ASSERT_TRUE(st) << st.error().Text();
    auto c = redisserver::Client::Dial("127.0.0.2", server_.Port(), kPassword);
    ASSERT_TRUE(c) << c.error().Text();
    monitor_ = std::make_unique<redisserver::Client>(std::move(*c));
    ASSERT_TRUE(StartPeers());
  }

  // The cloud, the aggregator and the sibling, fresh for each run.
  runtime::Status StartPeers() {
    cloud_ =
        std::make_unique<fakecloud::FakeCloud>(fakecloud::Options{.token = std::string(kToken)});
    if (auto st = cloud_->Start(); !st) return st;
    auto ca = httpserver::WriteTempFile("e2e-cloud-ca.pem", cloud_->CACertPEM());
    if (!ca) return runtime::Fail(ca.error());
    caFile_ = *ca;
    sink_ = std::make_unique<SinkCollector>();
    if (auto st = sink_->Start(); !st) return st;
    std::filesystem::create_directories(dir_ / "pipe");
    auto pipe = common::resolve(RunDir() + runtime::Format("/qm-redis-metrics_%d/ipc", kHost));
    if (!pipe) return runtime::Fail(pipe.error());
    constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
    if (!pipe->starts_with(kPrefix)) return runtime::Fail("unexpected pipe name " + *pipe);
    peer_ = std::make_unique<PeerCollector>();
    return peer_->Start(dir_ / "pipe/" + pipe->substr(kPrefix.size()));
  }

  std::string RunDir() const { return dir_ / "run"; }
  std::string QueryLog() const { return dir_ / "queries.csv"; }

  // The command line of a run against the peers; `extra` last.
  std::vector<std::string> Args(std::initializer_list<std::string> extra) const {
    std::vector<std::string> a = {
        "--api-token=" + std::string(kToken),
        "--api-uri=" + cloud_->BaseURL(),
        runtime::Format("--host-id=%d", kHost),
        "--binding=" + server_.Addr(),
        "--log-type=stderr",
        "--lock-dir=" + (dir_ / "lock"),
        "--run-dir=" + RunDir(),
        "--aggr-uri=" + sink_->Address(),
        "--query-log=" + QueryLog(),
    };
    a.insert(a.end(), extra);
    return a;
  }

  Launch Agent(std::vector<std::string> args, std::string_view output) const {
    Launch s;
    s.program = kProgram;
    s.args = std::move(args);
    s.env = {{"SSL_CERT_FILE", caFile_}, {"__QM_PIPE_DIR", dir_ / "pipe"}};
    s.output = dir_ / output;
    return s;
  }

  redisserver::ServerCounts Counts() {
    auto c = redisserver::Counts(*monitor_);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : redisserver::ServerCounts{};
  }

  // Fails the test wherever the password shows: the agent's output, the
  // query log, the samples, every request to the cloud, every datagram.
  void ExpectNoPassword(const std::string& output) {
    EXPECT_FALSE(Contains(output, kPassword)) << "in the agent's output";
    EXPECT_FALSE(Contains(ReadFile(QueryLog()), kPassword)) << "in the query log";
    for (const auto& l : peer_->Lines()) EXPECT_FALSE(Contains(l, kPassword)) << l;
    for (const auto& c : cloud_->Calls()) {
      EXPECT_FALSE(Contains(c.target, kPassword)) << c.target;
      EXPECT_FALSE(Contains(c.raw, kPassword)) << c.target;
      EXPECT_FALSE(Contains(c.body, kPassword)) << c.target << ": " << c.body;
      for (const auto& [name, value] : c.header) EXPECT_FALSE(Contains(value, kPassword)) << name;
    }
    for (const auto& d : sink_->Got()) {
      std::string_view bytes(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size());
      EXPECT_FALSE(Contains(bytes, kPassword)) << "in a datagram";
    }
  }

  // Events of the cloud by type.
  std::multiset<std::string> EventTypes() const {
    std::multiset<std::string> out;
    for (const auto& c : cloud_->Calls(fakecloud::kEvent)) {
      out.insert(c.As<api_client::Event>().Type);
    }
    return out;
  }

  TempDir dir_;
  redisserver::RedisServer server_;
  std::unique_ptr<redisserver::Client> monitor_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::string caFile_;
  std::unique_ptr<SinkCollector> sink_;
  std::unique_ptr<PeerCollector> peer_;
};

BenchmarkOptions Bench(int requests, int pipeline) {
  BenchmarkOptions b;
  b.requests = requests;
  b.clients = 4;
  b.pipeline = pipeline;
  b.password = std::string(kPassword);
  return b;
}

TEST_F(AgentFixture, CaptureFileRunReportsWhatTheServerDid) {
  // Real traffic, plain and pipelined, written to a capture file.
  const std::string file = dir_ / "traffic.pcap";
  const redisserver::ServerCounts before = Counts();
  redisserver::replay::LiveDump dump;
  ASSERT_TRUE(dump.Start(file, redisserver::replay::ServerFilter("127.0.0.1", server_.Port())));
  for (const BenchmarkOptions& b : {Bench(150, 1), Bench(400, 16)}) {
    auto out = redisserver::RunBenchmark(server_.Port(), b);
    ASSERT_TRUE(out) << out.error().Text();
  }
  const redisserver::ServerCounts after = Counts();
  ASSERT_EQ(dump.Stop(), 0u) << "the capture file misses frames; its counts would not be exact";
  CommandCalls calls = redisserver::Delta(before.calls, after.calls);
  // The first INFO is in the second one's figures; both went to 127.0.0.2.
  ASSERT_GE(calls["info"], 1u);
  if (--calls["info"] == 0) calls.erase("info");
  ASSERT_GE(calls["auth"], after.connections - before.connections) << "AUTH on every connection";
  const auto& table = core::digest::redis::redisCmdMap();
  uint64_t wantEvents = 0;
  for (const auto& [verb, n] : calls) {
    if (table.contains(verb)) wantEvents += n;
  }

  // The digests the file holds, by the capture path alone.
  redisserver::replay::Options source;
  source.file = file;
  source.binding = server_.Addr();
  source.mode = proto::tcp::sniffer::CapSync;
  auto replayed = redisserver::replay::Replay::Start(source);
  ASSERT_TRUE(replayed) << replayed.error().Text();
  const auto summary = (*replayed)->Wait();
  ASSERT_EQ(summary.events, wantEvents);
  std::map<uint64_t, std::string> digests;
  for (const auto& [id, q] : summary.queries) digests[id] = q.digest;

  // The sample path waits rather than drops, so every digest reaches it.
  Process agent;
  ASSERT_TRUE(agent.Start(
      Agent(Args({"--dump-file=" + file, "--block-fanout", "--mysql-metrics-uri=" + kMetricsURI}),
            "agent.log")));
  const auto code = agent.Wait(kRunBound);
  const std::string output = agent.Output();
  ASSERT_EQ(code, 0) << output;
  EXPECT_TRUE(Contains(output, "creating qm-redis-query sniffer agent for file: " + file))
      << output;
  EXPECT_TRUE(Contains(output, "qm-redis-query version 1.7.919 exiting main")) << output;
  // The sender has returned before the agent exits; what is on its way still
  // arrives on loopback within moments.
  std::this_thread::sleep_for(300ms);
  sink_->Stop();
  peer_->Stop();

  // Telemetry: per verb as often as the server ran it, the totals as the
  // events, and no verb the server never ran.
  const auto verbs = sink_->Sums("host.verbs.", ".tput");
  for (const auto& [verb, n] : calls) {
    auto it = verbs.find(verb);
    const uint64_t got = it == verbs.end() ? 0 : std::llround(it->second);
    EXPECT_EQ(got, table.contains(verb) ? n : 0) << verb;
  }
  for (const auto& [verb, v] : verbs) {
    EXPECT_TRUE(calls.contains(verb)) << verb << ": " << v << " the server never ran";
  }
  EXPECT_EQ(std::llround(sink_->Sum("host.totals.queries.tput")), int64_t(wantEvents));

  // Every distinct digest reached the cloud exactly once.
  std::map<uint64_t, int> sent;
  for (const auto& c : cloud_->Calls(fakecloud::kQueries)) {
    for (const auto& q : c.As<std::vector<api_client::Query>>()) {
      ++sent[q.Id];
      EXPECT_EQ(q.Digest, digests[q.Id]) << q.Id;
    }
  }
  EXPECT_EQ(sent.size(), digests.size());
  for (const auto& [id, digest] : digests) EXPECT_EQ(sent[id], 1) << digest;

  // The query log: one row per distinct digest, its id in decimal.
  std::map<uint64_t, int> logged;
  for (const auto& row : ParseCsv(ReadFile(QueryLog()))) {
    ASSERT_EQ(row.size(), 4u) << ::testing::PrintToString(row);
    ++logged[std::stoull(row[1])];
    EXPECT_EQ(row[2], digests[std::stoull(row[1])]);
  }
  EXPECT_EQ(logged.size(), digests.size());
  for (const auto& [id, digest] : digests) EXPECT_EQ(logged[id], 1) << digest;

  EXPECT_FALSE(peer_->Samples().empty()) << "no sample reached the sibling";

  // The start-up reports: check-in, start-up event, the configuration fetch
  // and report, the token sensitive there.
  EXPECT_FALSE(cloud_->Calls(fakecloud::kCheckin).empty());
  EXPECT_FALSE(cloud_->Calls(fakecloud::kGetConfig).empty());
  EXPECT_EQ(EventTypes().count("Agent Startup"), 1u);
  const auto reports = cloud_->Calls(fakecloud::kReportConfig);
  ASSERT_EQ(reports.size(), 1u);
  const auto& report = reports[0].json["Elems"];
  ASSERT_TRUE(report.contains("api-token")) << reports[0].body;
  EXPECT_EQ(report["api-token"]["sensitive"], true);
  EXPECT_FALSE(Contains(reports[0].body, kToken));
  // A URI may carry a password: never reported either.
  EXPECT_FALSE(Contains(reports[0].body, "uri-pw")) << reports[0].body;
  EXPECT_FALSE(Contains(output, "uri-pw"));
  EXPECT_EQ(report["binding"]["value"], server_.Addr());
  EXPECT_EQ(report["binding"]["source"], "cmdline");

  ExpectNoPassword(output);
}

TEST_F(AgentFixture, LiveRunStopsOnInterruptAndHoldsTheLock) {
  Process agent;
  ASSERT_TRUE(agent.Start(Agent(Args({"--capture-device=lo"}), "agent.log")));

  // Traffic until the agent's telemetry shows it: the capture is live then.
  auto c = redisserver::Client::Dial("127.0.0.1", server_.Port(), kPassword);
  ASSERT_TRUE(c) << c.error().Text();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (sink_->Sum("host.verbs.ping.tput") == 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(agent.Running()) << agent.Output();
    ASSERT_TRUE(c->Do({"PING"}));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(sink_->Sum("host.verbs.ping.tput"), 0) << agent.Output();

  // A second instance with the same host id and lock directory is refused.
  Process second;
  ASSERT_TRUE(second.Start(Agent(Args({"--capture-device=lo"}), "second.log")));
  EXPECT_EQ(second.Wait(kRunBound), 5);
  EXPECT_TRUE(Contains(second.Output(), "another instance appears to be running"))
      << second.Output();

  auto last = c->Do({"SET", "e2e-last-key", "v"});
  ASSERT_TRUE(last);
  while (sink_->Sum("host.verbs.set.tput") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(sink_->Sum("host.verbs.set.tput"), 0);
  // Features go out no sooner than 15 s after the start.
  const auto featuresBy = std::chrono::steady_clock::now() + 40s;
  while (cloud_->Calls(fakecloud::kFeatures).empty() &&
         std::chrono::steady_clock::now() < featuresBy && agent.Running()) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(cloud_->Calls(fakecloud::kFeatures).empty());

  agent.Signal(SIGINT);
  const auto code = agent.Wait(kRunBound);
  const std::string output = agent.Output();
  EXPECT_EQ(code, 0) << output;
  EXPECT_TRUE(Contains(output, "qm-redis-query version 1.7.919 exiting on interrupt [event:sent]"))
      << output;
  const auto events = EventTypes();
  EXPECT_EQ(events.count("Agent Startup"), 1u);
  EXPECT_EQ(events.count("Agent Shutdown"), 1u);
  // The rows of the last second reached the file on the way out.
  bool logged = false;
  for (const auto& row : ParseCsv(ReadFile(QueryLog()))) {
    logged = logged || (row.size() == 4 && Contains(row[3], "e2e-last-key"));
  }
  EXPECT_TRUE(logged) << ReadFile(QueryLog());
  sink_->Stop();
  peer_->Stop();
  ExpectNoPassword(output);
}

// The configuration checks that end the process before it does anything.
TEST(AgentConfigTest, ChecksEndTheProcessWithTheirCodes) {
  QM_NEED(ProgramProblem());
  TempDir dir;
  fakecloud::FakeCloud cloud({.token = std::string(kToken)});
  ASSERT_TRUE(cloud.Start());
  cloud.Script(fakecloud::kGetConfig, {.status = 500});
  auto ca = httpserver::WriteTempFile("e2e-cloud-ca.pem", cloud.CACertPEM());
  ASSERT_TRUE(ca);
  const std::string token = "--api-token=" + std::string(kToken);
  const std::string api = "--api-uri=" + cloud.BaseURL();
  // A capture file skips only the administrator check; it is never opened.
  const std::string file = "--dump-file=" + (dir / "none.pcap");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool unprivileged;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not elevated", {token, api}, true, 9, "need to run as root / elevated admin"},
      {"no token", {file, api}, false, 3, "api-token flag required."},
      {"bad proxy", {file, token, api, "--proxy-uri=ftp://127.0.0.1:1"}, false, 4, "bad proxy:"},
      // The cloud's answer, not a TLS failure: its CA is trusted.
      {"cloud configuration",
       {file, token, api},
       false,
       7,
       "failed to get config from the API: HTTP Status Code: 500"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Launch s;
    s.program = kProgram;
    s.args = {runtime::Format("--host-id=%d", kHost), "--binding=127.0.0.1:6379",
              "--log-type=stderr", "--lock-dir=" + (dir / "lock")};
    s.args.insert(s.args.end(), k.args.begin(), k.args.end());
    s.env = {{"SSL_CERT_FILE", *ca}};
    s.output = dir / (k.name + ".log");
    // Run as nobody when the test is root; otherwise it is unprivileged already.
    if (k.unprivileged && ::geteuid() == 0) s.uid = 65534;
    Process p;
    ASSERT_TRUE(p.Start(s));
    const auto code = p.Wait(kRunBound);
    EXPECT_EQ(code, k.code) << p.Output();
    EXPECT_TRUE(Contains(p.Output(), k.text)) << p.Output();
  }
  // Only the configuration fetch of the last case reached the cloud.
  EXPECT_EQ(cloud.Calls(fakecloud::kGetConfig).size(), 1u);
  EXPECT_TRUE(cloud.Calls(fakecloud::kCheckin).empty());
}

}  // namespace
}  // namespace qm::testing::agent
