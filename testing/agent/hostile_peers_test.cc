// The agent program against peers that misbehave: a local aggregator that
// stops reading, a sibling agent that refuses every stream, a cloud whose
// answer has no bound. Each row runs the real program as a child process
// against stand-ins started here, on loopback, and checks its exit code and
// the lines it wrote.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/agents.h"
#include "runtime/format.h"
#include "runtime/task.h"
#include "testing/agent/process.h"
#include "testing/agent/program_test.h"
#include "testing/aggsink/aggsink.h"
#include "testing/child/child.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/frames/frames.h"
#include "testing/httpserver/certs.h"
#include "testing/needs/needs.h"
#include "testing/redisserver/redisserver.h"

namespace qm::testing::agent {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr uint64_t kPeersHost = 9;
constexpr std::string_view kPeersToken = "hostile-t0ken";

// Polls `done` every 50 ms until it holds or `bound` has passed.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = Steady::now() + bound;
  while (!done()) {
    if (Steady::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A sibling that takes every connection, answers bytes that are no record
// stream and hangs up; it notes when each connection came.
class RefusingSibling {
 public:
  runtime::Status Start(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return runtime::Fail("socket path too long: " + path);
    std::memcpy(sa.sun_path, path.data(), path.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0) {
      return runtime::Fail(runtime::Format("listen %s: %s", path, std::strerror(errno)));
    }
    task_ = runtime::Go("refusing-sibling", [this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        {
          std::lock_guard lk(mu_);
          at_.push_back(Steady::now());
        }
        constexpr std::string_view kJunk = "\xff\xff\xff\xff not a record stream";
        (void)::send(c, kJunk.data(), kJunk.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
    return {};
  }
  ~RefusingSibling() {
    stop_.store(true);
    if (task_.Joinable()) task_.Join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::vector<Steady::time_point> Connections() const {
    std::lock_guard lk(mu_);
    return at_;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  runtime::Task task_;
  mutable std::mutex mu_;
  std::vector<Steady::time_point> at_;
};

// The stand-ins of one row and the agent's command line against them.
class HostilePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_NEED(::access(kProgram, X_OK) == 0 ? std::string()
                                          : runtime::Format("%s was not built", kProgram));
    ASSERT_TRUE(dir_.Made());
    std::filesystem::create_directories(dir_ / "pipe");
    cloud_ = std::make_unique<fakecloud::FakeCloud>(
        fakecloud::Options{.token = std::string(kPeersToken)});
    ASSERT_TRUE(cloud_->Start());
    auto ca = httpserver::WriteTempFile("hostile-cloud-ca.pem", cloud_->CACertPEM());
    ASSERT_TRUE(ca);
    caFile_ = *ca;
  }
  std::string Path(std::string_view name) const { return dir_ / name; }

  // Where the agent's link to the sibling dials.
  std::string SiblingSocket() const {
    auto pipe =
        common::resolve(Path("run") + runtime::Format("/qm-redis-metrics_%d/ipc", kPeersHost));
    EXPECT_TRUE(pipe);
    constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
    return Path("pipe/") + pipe->substr(kPrefix.size());
  }

  Launch Agent(std::vector<std::string> extra, std::string_view output) const {
    Launch s;
    s.program = kProgram;
    s.args = {
        "--api-token=" + std::string(kPeersToken),
        "--api-uri=" + cloud_->BaseURL(),
        runtime::Format("--host-id=%d", kPeersHost),
        "--log-type=stderr",
        "--lock-dir=" + Path("lock"),
        "--run-dir=" + Path("run"),
    };
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    s.env = {{"SSL_CERT_FILE", caFile_}, {"__QM_PIPE_DIR", Path("pipe")}};
    s.output = Path(output);
    return s;
  }

  TempDir dir_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::string caFile_;
};

// A Unix aggregator that stops reading: its queue fills and the telemetry
// is dropped, counted and told once; once it reads again the counts of new
// traffic arrive, and the interrupt stops the agent in order (a sender stuck
// in a write would hold the stop until the forced exit).
TEST_F(HostilePeers, AnAggregatorThatStopsReadingStallsNothing) {
  QM_NEED_REDIS();
  QM_NEED_CAPTURE();
  redisserver::RedisServer server;
  ASSERT_TRUE(server.Start());
  auto sink = aggsink::Sink::ListenUnix(Path("aggregator.sock"));
  ASSERT_TRUE(sink) << sink.error().Text();
  Process agent;
  ASSERT_TRUE(agent.Start(Agent(
      {"--capture-device=lo", "--binding=" + server.Addr(), "--aggr-uri=" + (*sink)->Address()},
      "agent.log")));
  constexpr std::string_view kFull = "aggregator queue full: dropping telemetry datagrams";
  ASSERT_TRUE(Eventually([&] { return Count(agent.Output(), kFull) > 0; }, 30s)) << agent.Output();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(agent.Running()) << agent.Output();

  // Read again, on a task of its own, while traffic comes.
  std::mutex mu;
  double sets = 0;
  std::atomic<bool> stop{false};
  runtime::Task reader = runtime::Go("hostile-aggsink", [&] {
    while (!stop.load()) {
      auto d = (*sink)->Next(50ms);
      if (!d) continue;
      std::lock_guard lk(mu);
      for (const auto& r : d->records) {
        if (r.name == "host.verbs.set.tput") sets += r.value;
      }
    }
  });
  struct StopReader {
    std::atomic<bool>& stop;
    runtime::Task& t;
    ~StopReader() {
      stop.store(true);
      if (t.Joinable()) t.Join();
    }
  } stopReader{stop, reader};
  auto c = redisserver::Client::Dial("127.0.0.1", server.Port());
  ASSERT_TRUE(c) << c.error().Text();
  const bool counted = Eventually(
      [&] {
        EXPECT_TRUE(c->Do({"SET", "hostile-key", "v"}));
        std::lock_guard lk(mu);
        return sets > 0;
      },
      30s);
  EXPECT_TRUE(counted) << agent.Output();
  // Quiet for a few seconds: the agent tells how much was lost.
  constexpr std::string_view kAgain = "aggregator reading again: ";
  ASSERT_TRUE(Eventually([&] { return Count(agent.Output(), kAgain) > 0; }, 30s)) << agent.Output();
  const std::string said = agent.Output();
  EXPECT_GT(std::stoull(said.substr(said.find(kAgain) + kAgain.size())), 0u) << said;

  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(kRunBound), 0) << agent.Output();
  const std::string output = agent.Output();
  EXPECT_EQ(Count(output, "exiting on interrupt"), 1u) << output;
  EXPECT_EQ(Count(output, "didn't exit"), 0u) << output;
  EXPECT_EQ(Count(output, kFull), 1u) << output;
}

// A sibling that refuses every stream: the agent redials only after the
// link's pause, says so once, and stops cleanly. The start-up event the
// cloud refuses is reported with its reason.
TEST_F(HostilePeers, ASiblingThatRefusesMakesNoReconnectStorm) {
  auto udp = aggsink::Sink::ListenUDP();
  ASSERT_TRUE(udp);
  RefusingSibling sibling;
  ASSERT_TRUE(sibling.Start(SiblingSocket()));
  cloud_->Script(fakecloud::kEvent, {.status = 500, .times = 1});
  Process agent;
  // A capture that sees no traffic; the links run until the interrupt.
  ASSERT_TRUE(agent.Start(
      Agent({"--capture-device=lo", "--binding=127.0.0.1:1", "--aggr-uri=" + (*udp)->Address()},
            "agent.log")));
  ASSERT_TRUE(Eventually([&] { return !sibling.Connections().empty(); }, 30s)) << agent.Output();
  const auto first = sibling.Connections().front();
  std::this_thread::sleep_for(3s);
  const auto window = Steady::now() - first;
  const size_t conns = sibling.Connections().size();
  // One connection each pause of 250 ms at most (with slack for the time a
  // connection takes); a redial at once made thousands.
  const auto most = static_cast<size_t>(window / 250ms) + 2;
  EXPECT_LE(conns, most) << conns << " connections in " << (window / 1ms) << " ms";
  EXPECT_GE(conns, 3u) << "the link gave up redialling";
  ASSERT_TRUE(agent.Running()) << agent.Output();

  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(kRunBound), 0) << agent.Output();
  const std::string output = agent.Output();
  EXPECT_EQ(Count(output, "error reading server vars:"), 1u) << output;
  EXPECT_EQ(Count(output, "could not send agent startup event to API: HTTP Status Code: 500"), 1u)
      << output;
}

// A cloud that takes the agent's reports at start (the first check-in, the
// start-up event; the configuration report is bounded alike) and never
// answers: the first is waited for a bounded time, the next is sent in its
// order without a wait (the cloud has shown it is silent), and the capture
// starts; the calls run on. Without the bounds the file run took two request
// time-outs (120 s); with a bound per report, one per report.
TEST_F(HostilePeers, ASilentCloudDoesNotHoldBackTheCapture) {
  frames::Conversation c({"127.0.0.1", 40001}, {"127.0.0.1", 6379});
  c.Handshake().Request("*2\r\n$3\r\nGET\r\n$1\r\nk\r\n").Reply("$-1\r\n").Close();
  ASSERT_TRUE(frames::WritePcap(Path("get.pcap"), c));
  for (auto kind : {fakecloud::kCheckin, fakecloud::kEvent}) {
    cloud_->Script(kind, {.hang = true});
  }
  auto udp = aggsink::Sink::ListenUDP();
  ASSERT_TRUE(udp);
  Process agent;
  ASSERT_TRUE(agent.Start(Agent({"--dump-file=" + Path("get.pcap"), "--binding=127.0.0.1:6379",
                                 "--fetch-config=false", "--aggr-uri=" + (*udp)->Address()},
                                "agent.log")));
  EXPECT_EQ(agent.Wait(kRunBound), 0) << agent.Output();
  const std::string out = agent.Output();
  size_t at = 0;
  for (const std::string line :
       {"] checkin: no answer from the cloud within 5.5s; going on without it\n",
        "] agent startup event: sent without waiting, the cloud left an earlier report "
        "unanswered\n"}) {
    EXPECT_EQ(Count(out, line), 1u) << line << out;
    const size_t found = out.find(line);
    EXPECT_TRUE(found != std::string::npos && found > at) << "out of order: " << line << out;
    if (found != std::string::npos) at = found;
  }
  EXPECT_FALSE(Contains(out, "agent startup event: no answer")) << out;
  EXPECT_GT(out.find("Applying filter"), at) << out;
  EXPECT_TRUE(Contains(out, "exiting main")) << out;
}

// A socket of another user at the sibling's pipe: refused, as anyone could
// have put it there to collect the samples, and said at the first refusal
// (without the mend the first WARN came at the 240th dial, 84 s on).
TEST_F(HostilePeers, ASiblingOfAnotherUserIsRefusedAndSaidAtOnce) {
  QM_NEED(::geteuid() == 0 ? "" : "the socket is served by another user");
  std::filesystem::permissions(Path("pipe"), std::filesystem::perms::all);
  const std::string socket = SiblingSocket();
  child::Child other;
  ASSERT_TRUE(other.Start({.argv = {"/usr/bin/python3", "-c",
                                    "import socket, sys, time\n"
                                    "s = socket.socket(socket.AF_UNIX)\n"
                                    "s.bind(sys.argv[1]); s.listen(64)\n"
                                    "time.sleep(120)\n",
                                    socket},
                           .uid = 65534}));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(socket); }, 10s));
  auto udp = aggsink::Sink::ListenUDP();
  ASSERT_TRUE(udp);
  Process agent;
  ASSERT_TRUE(agent.Start(
      Agent({"--capture-device=lo", "--binding=127.0.0.1:1", "--aggr-uri=" + (*udp)->Address()},
            "agent.log")));
  const std::string refused = "error dialing connection: pipe server of '" + socket +
                              "' runs as uid 65534, not root or uid 0: refused";
  EXPECT_TRUE(Eventually([&] { return Contains(agent.Output(), refused); }, 30s)) << agent.Output();
  // Refused again and again, but said once.
  std::this_thread::sleep_for(1s);
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(kRunBound), 0) << agent.Output();
  EXPECT_EQ(Count(agent.Output(), refused), 1u) << agent.Output();
  other.Stop(SIGKILL);
}

// A link in place of the aggregator's Unix socket is not followed: that
// address is given up with the reason and the next one is used.
TEST_F(HostilePeers, ALinkAtTheAggregatorsSocketIsNotFollowed) {
  frames::Conversation c({"127.0.0.1", 40001}, {"127.0.0.1", 6379});
  c.Handshake().Request("*2\r\n$3\r\nGET\r\n$1\r\nk\r\n").Reply("$-1\r\n").Close();
  ASSERT_TRUE(frames::WritePcap(Path("get.pcap"), c));
  auto other = aggsink::Sink::ListenUnix(Path("other.sock"));
  ASSERT_TRUE(other) << other.error().Text();
  const std::string link = Path("aggregator.sock");
  std::filesystem::create_symlink(Path("other.sock"), link);
  auto udp = aggsink::Sink::ListenUDP();
  ASSERT_TRUE(udp);
  Process agent;
  ASSERT_TRUE(
      agent.Start(Agent({"--dump-file=" + Path("get.pcap"), "--binding=127.0.0.1:6379",
                         "--fetch-config=false", "--aggr-uri=" + link + "," + (*udp)->Address()},
                        "agent.log")));
  EXPECT_EQ(agent.Wait(kRunBound), 0) << agent.Output();
  const std::string out = agent.Output();
  EXPECT_EQ(Count(out, "Ignoring aggregator URI " + link + ": write unix " + link +
                           ": a symbolic link, not followed\n"),
            1u)
      << out;
  EXPECT_EQ(Count(out, "Using aggregator URI " + (*udp)->Address() + "\n"), 1u) << out;
  EXPECT_FALSE((*other)->Next(100ms)) << "a datagram went through the link";
  EXPECT_TRUE((*udp)->Next(5s));
}

// A cloud whose configuration answer is larger than any real one: refused
// like any failed fetch, before the agent holds it all.
TEST_F(HostilePeers, AnOversizedCloudAnswerIsAnError) {
  cloud_->Script(fakecloud::kGetConfig, {.body = std::string(6 << 20, ' ')});
  Process agent;
  ASSERT_TRUE(agent.Start(Agent(
      {"--dump-file=" + Path("none.pcap"), "--binding=127.0.0.1:6379", "--aggr-uri=127.0.0.1:1"},
      "agent.log")));
  EXPECT_EQ(agent.Wait(kRunBound), 7) << agent.Output();
  EXPECT_EQ(Count(agent.Output(), "failed to get config from the API: "), 1u) << agent.Output();
  EXPECT_EQ(Count(agent.Output(), "answer body larger than 4194304 bytes"), 1u) << agent.Output();
}

}  // namespace
}  // namespace qm::testing::agent
