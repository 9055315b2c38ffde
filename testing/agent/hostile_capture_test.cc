// Capture files and capture devices as the real program meets them: broken
// files and files of other link types, the file the capture tool writes for
// "any", and a live capture on two devices at once.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/format.h"
#include "testing/agent/capture_test.h"
#include "testing/agent/process.h"
#include "testing/agent/program_test.h"
#include "testing/aggsink/aggsink.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/frames/frames.h"
#include "testing/httpserver/certs.h"
#include "testing/needs/needs.h"
#include "testing/netns/netns.h"
#include "testing/redisserver/redisserver.h"

namespace qm::testing::agent {
namespace {

using namespace std::chrono_literals;
namespace fr = frames;

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string Unique() {
  static std::mt19937 rng(std::random_device{}());
  return runtime::Format("%d%04x", ::getpid() % 10000, rng() % 0x10000);
}

// The cloud stand-in and a directory for one test's runs of the program,
// without sampling: these tests look at the telemetry only.
class HostileCaptureTest : public CaptureTest {
 protected:
  Launch Agent(const std::string& name, const std::string& binding, const Telemetry& t,
               std::vector<std::string> extra) const {
    extra.insert(extra.begin(), "--disable-sampling");
    return CaptureTest::Agent(name, binding, t, std::move(extra));
  }
};

// One connection of `commands` SET commands, each answered, on `link`;
// closed at the end unless `open`.
fr::Conversation Sets(int commands, const fr::Link& link, bool open = false) {
  fr::ConversationOptions o;
  o.link = link;
  fr::Conversation c({"127.0.0.1", 40000}, {"127.0.0.1", 6379}, o);
  c.Handshake();
  for (int i = 0; i < commands; ++i) {
    c.Request("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n").Reply("+OK\r\n");
  }
  if (!open) c.Close();
  return c;
}

// Where record `k` of a file written by WritePcap begins.
size_t RecordAt(const fr::Conversation& c, size_t k) {
  size_t at = 24;  // the file header
  for (size_t i = 0; i < k; ++i) at += 16 + c.Segments()[i].frame.size();
  return at;
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A capture file read only in part, or not decodable at all, does not end as
// a success: what was read is still processed and sent, then the reason and
// exit code 1. Files the decoder reads end with 0 and every command counted.
TEST_F(HostileCaptureTest, CaptureFilesEndWithTheirOutcome) {
  constexpr int kCommands = 10;
  constexpr int kBeforeFault = 6;
  const fr::Conversation eth = Sets(kCommands, fr::EthernetLink());
  // The request of the command after the first kBeforeFault.
  const size_t faulty = 3 + 2 * kBeforeFault;

  const std::string whole = Path("whole.pcap");
  ASSERT_TRUE(fr::WritePcap(whole, eth));
  const std::string bytes = ReadFile(whole);
  ASSERT_EQ(bytes.size(), RecordAt(eth, eth.Segments().size()));

  const std::string cut = Path("cut.pcap");
  WriteAll(cut, bytes.substr(0, RecordAt(eth, faulty) + 16 + 20));
  const std::string cutHeader = Path("cut-header.pcap");
  WriteAll(cutHeader, bytes.substr(0, RecordAt(eth, faulty) + 7));
  // A record header whose captured length no file may hold.
  const std::string corrupt = Path("corrupt.pcap");
  std::string bad = bytes;
  for (size_t i = 0; i < 4; ++i) bad[RecordAt(eth, faulty) + 8 + i] = '\x7f';
  WriteAll(corrupt, bad);

  // The last frame is the last reply: no close, no later frame.
  const std::string unclosed = Path("unclosed.pcap");
  ASSERT_TRUE(fr::WritePcap(unclosed, Sets(kCommands, fr::EthernetLink(), true)));
  const std::string sll2 = Path("sll2.pcap");
  ASSERT_TRUE(fr::WritePcap(sll2, Sets(kCommands, fr::Sll2Link())));
  // IP packets without a link header: a link type the decoder does not read.
  const std::string raw = Path("raw.pcap");
  {
    auto w = fr::PcapWriter::Open(raw, DLT_RAW);
    ASSERT_TRUE(w);
    for (const auto& s : eth.Segments()) {
      const fr::Bytes ip = fr::IpPacket(s.tcp);
      (*w)->Write(ip, s.time);
    }
  }

  const std::string readEnded = "reading the capture file %s ended early: ";
  struct Case {
    std::string name;
    std::string file;
    int code;
    std::string line;
    int queries;
  };
  const std::vector<Case> cases = {
      {"whole file", whole, 0, "qm-redis-query version 1.7.919 exiting main", kCommands},
      {"ends at its last reply", unclosed, 0, "qm-redis-query version 1.7.919 exiting main",
       kCommands},
      {"second cooked form", sll2, 0, "qm-redis-query version 1.7.919 exiting main", kCommands},
      {"cut inside a record", cut, 1,
       runtime::Format(readEnded, cut) + "truncated dump file; tried to read", kBeforeFault},
      {"cut inside a record header", cutHeader, 1,
       runtime::Format(readEnded, cutHeader) + "truncated dump file; tried to read", kBeforeFault},
      {"corrupt record header", corrupt, 1,
       runtime::Format(readEnded, corrupt) + "invalid packet capture length", kBeforeFault},
      {"other link type", raw, 1,
       "error creating sniffer: OpenOffline(" + raw +
           ") failed: link type RAW (DLT 12) is not supported: only Ethernet, BSD loopback and "
           "Linux cooked captures are decoded",
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Telemetry t;
    ASSERT_TRUE(t.Start());
    Process p;
    ASSERT_TRUE(p.Start(Agent("file", "127.0.0.1:6379", t, {"--dump-file=" + k.file})));
    const auto code = Finish(p, t);
    const std::string out = p.Output();
    EXPECT_EQ(code, k.code) << out;
    EXPECT_TRUE(Has(out, k.line)) << out;
    // The reason is the last word of a failed run.
    if (k.code != 0) {
      const size_t fatal = out.rfind("[FATAL]");
      ASSERT_NE(fatal, std::string::npos) << out;
      EXPECT_TRUE(Has(out.substr(fatal), k.line)) << out;
    }
    EXPECT_EQ(t.Sum("host.totals.queries.tput"), k.queries);
    EXPECT_EQ(t.Sum("host.verbs.set.tput"), k.queries);
  }
}

// A running program that stops the whole test when it ends early.
bool WaitFor(Process& p, Telemetry& t, const std::function<bool()>& done, runtime::Duration bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    t.Take();
    if (done()) return true;
    if (!p.Running()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The file Linux's capture tool writes for "any" is of the second cooked
// form: a run over it counts every command the server ran.
TEST_F(HostileCaptureTest, AnyDeviceFileOfTheCaptureTool) {
  QM_NEED_CAPTURE();
  QM_NEED_REDIS();
  QM_NEED_PROGRAM("tcpdump");
  redisserver::RedisServer server;
  ASSERT_TRUE(server.Start());
  auto monitor = redisserver::Client::Dial("127.0.0.1", server.Port());
  ASSERT_TRUE(monitor);
  auto before = redisserver::Counts(*monitor);
  ASSERT_TRUE(before);

  const std::string file = Path("any.pcap");
  Process dump;
  Launch d;
  d.program = "/usr/bin/tcpdump";
  // The kernel's buffer holds the whole run: 10 000 to 15 000 frames, of
  // which the tool's default 2 MB held some 6 000 while the tool was kept
  // from the processor (stopped through the run: 8 870 dropped); 32 MB
  // drops none.
  d.args = {"-i", "any", "-U", "-B", "32768", "-w", file,
            runtime::Format("tcp port %d", server.Port())};
  d.output = Path("tcpdump.log");
  ASSERT_TRUE(dump.Start(d));
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!Has(dump.Output(), "listening on") && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(dump.Running()) << dump.Output();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(Has(dump.Output(), "LINUX_SLL2")) << dump.Output();
  for (auto [pipeline, tests] :
       {std::pair{1, "set,get,incr,lpush,mset"}, {16, "set,get,incr,lpush,mset"}}) {
    redisserver::BenchmarkOptions b;
    b.requests = 600;
    b.pipeline = pipeline;
    b.tests = tests;
    ASSERT_TRUE(redisserver::RunBenchmark(server.Port(), b));
  }
  auto after = redisserver::Counts(*monitor);
  ASSERT_TRUE(after);
  // The kernel hands the tool its frames a block at a time, a block once it
  // is full or its timeout (the tool's 1 s) has passed, and a stopped tool
  // writes none it still holds: the run's last commands would be missing
  // from the file. So the tool is stopped only once the file has stayed the
  // same for longer than that timeout.
  using clock = std::chrono::steady_clock;
  const auto bound = clock::now() + 30s;
  std::uintmax_t size = 0;
  for (auto since = clock::now(); clock::now() - since < 2s;) {
    ASSERT_LT(clock::now(), bound) << "the capture file keeps growing";
    std::this_thread::sleep_for(50ms);
    std::error_code ec;
    if (const std::uintmax_t now = std::filesystem::file_size(file, ec); now != size) {
      size = now;
      since = clock::now();
    }
  }
  dump.Signal(SIGINT);
  ASSERT_EQ(dump.Wait(30s), 0) << dump.Output();
  ASSERT_TRUE(Has(dump.Output(), "\n0 packets dropped by kernel")) << dump.Output();

  Telemetry t;
  ASSERT_TRUE(t.Start());
  Process p;
  // A file is read at full speed: the fan-out waits rather than drops.
  ASSERT_TRUE(p.Start(Agent("any", server.Addr(), t, {"--dump-file=" + file, "--block-fanout"})));
  ASSERT_EQ(Finish(p, t), 0) << p.Output();
  const auto calls = redisserver::Delta(before->calls, after->calls);
  for (const char* verb : {"set", "get", "incr", "lpush", "mset"}) {
    ASSERT_TRUE(calls.contains(verb)) << verb;
    EXPECT_EQ(t.Sum(runtime::Format("host.verbs.%s.tput", verb)), double(calls.at(verb))) << verb;
  }
  EXPECT_EQ(t.Sum("agents.all.libpcap.QMtestDEV.packets_decerr_unkdlt.tput"), 0);
}

// Runs a shell command of the test's own making; its exit code.
int Shell(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A veth pair with one end in a network namespace of its own, both named
// for this run; removed again however the test ends.
class VethPair {
 public:
  VethPair() : id_(Unique()) {
    // A /30 of the benchmarking range, so no real network is touched.
    static std::mt19937 rng(std::random_device{}());
    const unsigned net = rng() % 0x4000;
    host_ = runtime::Format("198.18.%d.%d", net >> 6, (net & 0x3f) * 4 + 1);
    peer_ = runtime::Format("198.18.%d.%d", net >> 6, (net & 0x3f) * 4 + 2);
  }
  ~VethPair() { Remove(); }
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  std::string Make() {
    const std::vector<std::string> steps = {
        "ip netns add " + Ns(),
        "ip link add " + Host() + " type veth peer name " + Peer(),
        "ip link set " + Peer() + " netns " + Ns(),
        "ip addr add " + host_ + "/30 dev " + Host(),
        "ip link set " + Host() + " up",
        "ip netns exec " + Ns() + " ip addr add " + peer_ + "/30 dev " + Peer(),
        "ip netns exec " + Ns() + " ip link set " + Peer() + " up",
        "ip netns exec " + Ns() + " ip link set lo up",
    };
    for (const auto& s : steps) {
      if (Shell(s) != 0) return "could not make the test network: " + s;
    }
    return "";
  }
  // Removes the host end (and with it the peer); later calls do nothing.
  void RemoveLink() { Shell("ip link del " + Host()); }
  void Remove() {
    RemoveLink();
    Shell("ip netns del " + Ns());
  }

  std::string Ns() const { return "qmcap" + id_; }
  std::string Host() const { return "qmh" + id_; }
  std::string Peer() const { return "qmp" + id_; }
  const std::string& HostAddr() const { return host_; }

 private:
  std::string id_;
  std::string host_, peer_;
};

// The tests that make network devices run in a network namespace of their
// own, which the programs they start inherit. A live agent captures on every
// device that reaches its binds, so a device made and removed on the host
// ends or fails the agents of the tests that run beside it.
class PrivateNetworkTest : public HostileCaptureTest {
 protected:
  void SetUp() override {
    QM_NEED_CAPTURE();
    QM_NEED_PROGRAM("ip");
    ASSERT_EQ(net_.Enter(), "");
    HostileCaptureTest::SetUp();
  }

 private:
  netns::PrivateNetwork net_;
};

// A tunnel device among those the binds reach (its frames carry no link
// header the decoder reads) is left out with a warning; the others capture.
TEST_F(PrivateNetworkTest, ATunnelAmongTheDevicesIsLeftOut) {
  const std::string tun = "qmtun" + Unique();
  static std::mt19937 rng(std::random_device{}());
  const unsigned net = rng() % 0x4000;
  const std::string addr = runtime::Format("198.18.%d.%d", 64 + (net >> 8), (net & 0xff) | 1);
  struct Cleanup {
    std::string dev;
    ~Cleanup() { Shell("ip link del " + dev); }
  } cleanup{tun};
  for (const std::string& step :
       {"ip tuntap add dev " + tun + " mode tun", "ip addr add " + addr + "/32 dev " + tun,
        "ip link set " + tun + " up"}) {
    ASSERT_EQ(Shell(step), 0) << step;
  }
  auto port = redisserver::FreeLoopbackPort();
  ASSERT_TRUE(port);
  Telemetry t;
  ASSERT_TRUE(t.Start());
  Process agent;
  ASSERT_TRUE(
      agent.Start(Agent("live", runtime::Format("127.0.0.1:%d,%s:%d", *port, addr, *port), t, {})));
  const auto ready = [&] {
    const std::string out = agent.Output();
    return Has(out, "not capturing on " + tun + ": ") && Has(out, "[lo] Applying filter");
  };
  EXPECT_TRUE(WaitFor(agent, t, ready, 60s)) << agent.Output();
  EXPECT_TRUE(Has(agent.Output(), "link type RAW")) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(Finish(agent, t), 0) << agent.Output();
}

// Two capture devices at once: lo and one end of a veth pair whose other end
// is in a namespace of its own, where a client runs. The server listens on
// both, each device's capture counts its own client's commands, and when one
// device goes away its capture ends and the program stops in order.
TEST_F(PrivateNetworkTest, LiveCaptureOnTwoDevices) {
  QM_NEED_REDIS();
  VethPair net;
  ASSERT_EQ(net.Make(), "");

  auto port = redisserver::FreeLoopbackPort();
  ASSERT_TRUE(port);
  Process server;
  Launch sl;
  sl.program = "/usr/bin/redis-server";
  // Clients outside loopback need the password.
  const std::string password = "veth-pw-" + Unique();
  sl.args = {"--port", std::to_string(*port), "--bind", "127.0.0.1",     net.HostAddr(), "--save",
             "",       "--appendonly",        "no",     "--requirepass", password,       "--dir",
             Path("")};
  sl.output = Path("redis.log");
  ASSERT_TRUE(server.Start(sl));
  std::optional<redisserver::Client> monitor;
  for (int i = 0; i < 500 && !monitor; ++i) {
    if (auto c = redisserver::Client::Dial("127.0.0.1", *port, password)) {
      monitor.emplace(std::move(*c));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(monitor) << server.Output();
  auto before = redisserver::Counts(*monitor);
  ASSERT_TRUE(before);

  Telemetry t;
  ASSERT_TRUE(t.Start());
  const std::string binding = runtime::Format("127.0.0.1:%d,%s:%d", *port, net.HostAddr(), *port);
  Process agent;
  ASSERT_TRUE(agent.Start(Agent("live", binding, t, {})));
  // Capturing on both once each has its filter.
  const auto filters = [&] {
    const std::string out = agent.Output();
    return Has(out, "[lo] Applying filter") && Has(out, "[" + net.Host() + "] Applying filter");
  };
  ASSERT_TRUE(WaitFor(agent, t, filters, 60s)) << agent.Output();
  // Every device that can reach the binds is captured: in the test's own
  // namespace, lo and the veth end, each listed once.
  const std::string out = agent.Output();
  const size_t list = out.find("Capture devices (");
  ASSERT_NE(list, std::string::npos) << out;
  const std::string devices = out.substr(list, out.find('\n', list) - list);
  EXPECT_TRUE(devices.starts_with("Capture devices (2) can be: ")) << devices;
  const auto listed = [&](const std::string& dev) {
    return Has(devices, "[" + dev + "(") || Has(devices, " " + dev + "(");
  };
  EXPECT_TRUE(listed("lo")) << devices;
  EXPECT_TRUE(listed(net.Host())) << devices;
  EXPECT_TRUE(Has(out, "creating qm-redis-query sniffer agent for device 2 of")) << out;

  // GETs through lo, SETs through the veth pair.
  redisserver::BenchmarkOptions local;
  local.requests = 300;
  local.tests = "get";
  local.password = password;
  ASSERT_TRUE(redisserver::RunBenchmark(*port, local));
  const std::string remote =
      runtime::Format("ip netns exec %s redis-benchmark -h %s -p %d -a %s -n 200 -c 2 -t set -q",
                      net.Ns(), net.HostAddr(), *port, password);
  ASSERT_EQ(Shell(remote), 0) << remote;
  auto after = redisserver::Counts(*monitor);
  ASSERT_TRUE(after);
  const auto calls = redisserver::Delta(before->calls, after->calls);
  ASSERT_EQ(calls.at("get"), 300u);
  ASSERT_EQ(calls.at("set"), 200u);
  const std::string veth = "agents.all.libpcap." + net.Host() + ".packets_captured.tput";
  const auto counted = [&] {
    return t.Sum("host.verbs.get.tput") >= 300 && t.Sum("host.verbs.set.tput") >= 200 &&
           t.Sum(veth) > 0 && t.Sum("agents.all.libpcap.lo.packets_captured.tput") > 0;
  };
  EXPECT_TRUE(WaitFor(agent, t, counted, 30s)) << agent.Output();
  EXPECT_EQ(t.Sum("host.verbs.get.tput"), 300);
  EXPECT_EQ(t.Sum("host.verbs.set.tput"), 200);
  EXPECT_GT(t.Sum(veth), 0);
  EXPECT_GT(t.Sum("agents.all.libpcap.lo.packets_captured.tput"), 0);

  // The veth device goes away: its capture ends, every other one with it,
  // and the program stops in order.
  net.RemoveLink();
  const auto code = Finish(agent, t);
  const std::string end = agent.Output();
  EXPECT_EQ(code, 0) << end;
  EXPECT_TRUE(Has(end, "[" + net.Host() + "] TCP sniffer: capture read failed:")) << end;
  EXPECT_TRUE(Has(end, "qm-redis-query version 1.7.919 exiting main")) << end;
  server.Signal(SIGTERM);
  server.Wait(10s);
}

}  // namespace
}  // namespace qm::testing::agent
