// The agent program under hostile limits, signals and files: each case runs
// the real program as a child process against the stand-ins on loopback and
// checks its exit code and the line that tells what happened.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api-client/records.h"
#include "runtime/format.h"
#include "runtime/sanitizers.h"
#include "testing/agent/process.h"
#include "testing/agent/program_test.h"
#include "testing/aggsink/aggsink.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/frames/frames.h"
#include "testing/needs/needs.h"

namespace qm::testing::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kProcsToken = "hostile-procs-t0ken";
// A user of no one else's, so that its count of processes is the agent's
// alone (copies of this test running at once each take another).
const uid_t kLimitedUser = 61000 + static_cast<uid_t>(::getpid() % 1000);
// A client's key that would start a forged line of its own in the log.
constexpr std::string_view kForged = "2026/01/01 00:00:00 [FATAL] pid[1] forged by a client";

std::string Slurp(const std::string& path) { return ReadFile(path); }

void Spit(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

// One command whose key holds CR LF, as a capture file.
runtime::Status WriteTraffic(const std::string& path) {
  frames::Conversation c({"127.0.0.1", 40001}, {"127.0.0.1", 6379});
  const std::string key = "k\r\n" + std::string(kForged);
  c.Handshake()
      .Request(runtime::Format("*2\r\n$3\r\nGET\r\n$%d\r\n%s\r\n", key.size(), key))
      .Reply("$-1\r\n")
      .Close();
  return frames::WritePcap(path, c);
}

// Each command of `commands` (RESP text) on a connection of its own, answered
// "+OK", as a capture file.
runtime::Status WriteCommands(const std::string& path, const std::vector<std::string>& commands) {
  auto w = frames::PcapWriter::Open(path, DLT_EN10MB);
  if (!w) return runtime::Fail(w.error());
  uint16_t port = 41000;
  for (const auto& command : commands) {
    frames::Conversation c({"127.0.0.1", port++}, {"127.0.0.1", 6379});
    c.Handshake().Request(command, 1400).Reply("+OK\r\n").Close();
    for (const auto& seg : c.Segments()) (*w)->Write(seg);
  }
  (*w)->Close();
  return {};
}

#if !defined(QM_ASAN) && !defined(QM_TSAN)
// `conns` connections, each sending `segments` segments of `size` bytes
// behind a missing first one, as a capture file: all of it is held, waiting
// for the gap to fill, until the bounds on held data drop it.
runtime::Status WriteGaps(const std::string& path, int conns, int segments, size_t size) {
  auto w = frames::PcapWriter::Open(path, DLT_EN10MB);
  if (!w) return runtime::Fail(w.error());
  const std::string data(size * static_cast<size_t>(segments + 1), 'x');
  for (int i = 0; i < conns; ++i) {
    frames::Conversation c({"127.0.0.1", static_cast<uint16_t>(42000 + i)}, {"127.0.0.1", 6379});
    c.Handshake().Request(data, size);
    c.Drop(3);  // the first data segment, after the handshake's three
    for (const auto& seg : c.Segments()) (*w)->Write(seg);
  }
  (*w)->Close();
  return {};
}
#endif

class HostileProcsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_NEED(::access(kProgram, X_OK) == 0 ? "" : std::string(kProgram) + " was not built");
    ASSERT_TRUE(dir_.Made());  // open to the other user a case runs the agent as
    cloud_ = std::make_unique<fakecloud::FakeCloud>(
        fakecloud::Options{.token = std::string(kProcsToken)});
    ASSERT_TRUE(cloud_->Start());
    Spit(Path("ca.pem"), cloud_->CACertPEM());
    auto sink = aggsink::Sink::ListenUDP();
    ASSERT_TRUE(sink) << sink.error().Text();
    sink_ = std::move(*sink);
    ASSERT_TRUE(WriteTraffic(Path("traffic.pcap")));
    std::vector<std::string> commands;
    for (int i = 0; i < 200; ++i) {
      commands.push_back(runtime::Format("*2\r\n$3\r\nGET\r\n$6\r\nkey%03d\r\n", i));
    }
    // A row of the query log larger than the file-size limit of its case.
    const std::string value(8000, 'v');
    commands.push_back(
        runtime::Format("*3\r\n$3\r\nSET\r\n$3\r\nbig\r\n$%d\r\n%s\r\n", value.size(), value));
    ASSERT_TRUE(WriteCommands(Path("commands.pcap"), commands));
  }
  std::string Path(std::string_view name) const { return dir_ / name; }

  Launch Agent(std::vector<std::string> extra, const std::string& output) const {
    Launch l;
    l.program = kProgram;
    l.args = {"--api-token=" + std::string(kProcsToken),
              "--api-uri=" + cloud_->BaseURL(),
              "--host-id=7",
              "--binding=127.0.0.1:6379",
              "--log-type=stderr",
              "--lock-dir=" + Path("lock"),
              "--run-dir=" + Path("run"),
              "--aggr-uri=" + sink_->Address()};
    l.args.insert(l.args.end(), extra.begin(), extra.end());
    l.env = {{"SSL_CERT_FILE", Path("ca.pem")}};
    l.output = Path(output);
    return l;
  }

  TempDir dir_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::unique_ptr<aggsink::Sink> sink_;
};

// A tmpfs of 64 KiB, filled to the last byte, for the case of a full disk.
class FullFileSystem {
 public:
  explicit FullFileSystem(std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0777") == 0;
    if (!mounted_) return;
    std::ofstream fill(dir_ + "/fill", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && fill; ++i) fill.write(block.data(), block.size());
  }
  ~FullFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(HostileProcsTest, LimitsAndFilesEndWithTheirCodeAndLine) {
  QM_NEED(::geteuid() == 0 ? "" : "these cases need root (another user, a mount)");
  const std::string file = "--dump-file=" + Path("traffic.pcap");
  // Files planted where the agent writes, each a link to a file of its own.
  Spit(Path("victim"), "kept\n");
  fs::create_symlink(Path("victim"), Path("planted.csv"));
  fs::create_directories(Path("logs"));
  fs::create_symlink(Path("victim"), Path("logs/qm-redis-query_7.log"));
  // Files another user made in a folder every user may write to, writable
  // by all, at the query log's, the log's and the lock's path.
  fs::create_directories(Path("sticky"));
  ASSERT_EQ(::chmod(Path("sticky").c_str(), 01777), 0);
  constexpr uid_t kOther = 65534;
  for (const char* name :
       {"sticky/q.csv", "sticky/qm-redis-query_7.log", "sticky/qm-redis-query_7"}) {
    Spit(Path(name), "kept\n");
    ASSERT_EQ(::chown(Path(name).c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(Path(name).c_str(), 0666), 0);
  }
  const std::string byOther = ": owned by another user (uid 65534), not this one (uid 0) or root";
  FullFileSystem full(Path("full"));
  ASSERT_TRUE(full.Mounted()) << "mount tmpfs: " << std::strerror(errno);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<int, rlim_t>> limits;
    bool limitedUser;
    int code;
    std::vector<std::string> texts;  // each in the output
    std::string once;                // in the output exactly once
    uint64_t cgroupLimit = 0;        // run in a memory cgroup of this many bytes
  };
  const std::string commands = "--dump-file=" + Path("commands.pcap");
  std::vector<Case> cases = {
      // Root is not held to a count of processes: it is another user's.
      {"five threads", {file}, {{RLIMIT_NPROC, 5}}, true, 1, {"] cannot start task \""}, ""},
      {"query log is a link",
       {file, "--query-log=" + Path("planted.csv")},
       {},
       false,
       0,
       {"[WARN] pid[", "couldn't open " + Path("planted.csv") + " to log queries: open " +
                           Path("planted.csv") + ": a symbolic link, not followed"},
       ""},
      {"query log cannot be made",
       {file, "--query-log=" + Path("none/q.csv")},
       {},
       false,
       0,
       {"[WARN] pid[", "couldn't open " + Path("none/q.csv") + " to log queries: open " +
                           Path("none/q.csv") + ": No such file or directory"},
       ""},
      {"log file is a link",
       {file, "--log-type=file", "--log-dir=" + Path("logs")},
       {},
       false,
       1,
       {"[FATAL] pid[",
        "open " + Path("logs/qm-redis-query_7.log") + ": a symbolic link, not followed"},
       ""},
      {"query log planted by another user",
       {file, "--query-log=" + Path("sticky/q.csv")},
       {},
       false,
       0,
       {"[WARN] pid[", "couldn't open " + Path("sticky/q.csv") + " to log queries: open " +
                           Path("sticky/q.csv") + byOther},
       ""},
      {"log file planted by another user",
       {file, "--log-type=file", "--log-dir=" + Path("sticky")},
       {},
       false,
       1,
       {"[FATAL] pid[", "open " + Path("sticky/qm-redis-query_7.log") + byOther},
       ""},
      {"lock file planted by another user",
       {file, "--lock-dir=" + Path("sticky")},
       {},
       false,
       5,
       {"lock: open " + Path("sticky/qm-redis-query_7") + byOther +
        "\nanother instance appears to be running\n"},
       ""},
      {"log directory on a full disk",
       {file, "--log-type=file", "--log-dir=" + Path("full")},
       {},
       false,
       0,
       {},
       "] log: write " + Path("full/qm-redis-query_7.log") +
           ": No space left on device; lines are dropped until the log takes writes again\n"},
      // A file-size limit is a full disk to the log and the query log: the
      // lines or rows are dropped, said once, and the agent goes on.
      {"file-size limit on the log",
       {commands, "--log-type=file", "--log-dir=" + Path("fsize-logs"), "--log-level=6"},
       {{RLIMIT_FSIZE, 4096}},
       false,
       0,
       {},
       "] log: write " + Path("fsize-logs/qm-redis-query_7.log") +
           ": File too large; lines are dropped until the log takes writes again\n"},
      {"file-size limit on the query log",
       {commands, "--query-log=" + Path("fsize.csv")},
       {{RLIMIT_FSIZE, 4096}},
       false,
       0,
       {"exiting main"},
       "] query log flush: write query log: File too large\n"},
      // Below what its tasks need: said at start, not a SIGSEGV.
      {"a stack of 32 KiB",
       {file},
       {{RLIMIT_STACK, 32 << 10}},
       false,
       1,
       {"[FATAL] pid[", "] stack limit of 32 KiB is below the 128 KiB the agent needs\n"},
       ""},
      {"control bytes of a key at DEBUG",
       {file, "--log-level=6"},
       {},
       false,
       0,
       {"k\\r\\n" + std::string(kForged), "exiting main"},
       ""},
  };
#if !defined(QM_ASAN) && !defined(QM_TSAN)
  // The sanitizers reserve far more address space than this, and hold far
  // more memory.
  cases.push_back({"150 MB of address space",
                   {file},
                   {{RLIMIT_AS, 150000 * 1024}},
                   false,
                   1,
                   {"[FATAL] pid[", "] cannot start task \""},
                   ""});
  // 77 MB held behind gaps, more than the memory the agent may use: the
  // bounds on held data follow that memory, so reaching them drops held data
  // (told at DEBUG) instead of the kernel killing the agent or an
  // allocation failing.
  ASSERT_TRUE(WriteGaps(Path("gaps.pcap"), 40, 30, 64000));
  const std::string gaps = "--dump-file=" + Path("gaps.pcap");
  const std::string dropped = "connection buffer over its bound: dropped";
  cases.push_back({"77 MB held in a 64 MB memory cgroup",
                   {gaps, "--log-level=6"},
                   {},
                   false,
                   0,
                   {"] memory: cgroup ", "; held data bounded to ", dropped, "exiting main"},
                   "",
                   64 << 20});
  cases.push_back({"77 MB held in 300 MB of address space",
                   {gaps, "--log-level=6"},
                   {{RLIMIT_AS, 300000000}},
                   false,
                   0,
                   {"] memory: RLIMIT_AS leaves ", dropped, "exiting main"},
                   ""});
#endif
  std::string noCgroup;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Launch l = Agent(k.args, k.name + ".out");
    l.limits = k.limits;
    std::optional<MemoryCgroup> group;
    if (k.cgroupLimit != 0) {
      group.emplace(k.cgroupLimit);
      // Told after the other rows: a host without a memory cgroup to make
      // (a container without delegation) loses only this row.
      if (group->Dir().empty()) {
        noCgroup = k.name + ": " + group->Error();
        continue;
      }
      l.cgroup = group->Dir();
    }
    if (k.limitedUser) {
      l.uid = kLimitedUser;
      // Its lock file is its own; root would refuse it after.
      l.args.push_back("--lock-dir=" + Path("lock-limited"));
    }
    Process p;
    ASSERT_TRUE(p.Start(l));
    const auto code = p.Wait(kRunBound);
    const std::string out = p.Output();
    EXPECT_EQ(code, k.code) << out;
    for (const auto& t : k.texts) EXPECT_TRUE(Contains(out, t)) << t << "\n" << out;
    if (!k.once.empty()) {
      EXPECT_EQ(Count(out, k.once), 1u) << k.once << "\n" << out;
    }
    EXPECT_FALSE(Contains(out, "terminate called")) << out;
    EXPECT_FALSE(Contains(out, "PANIC")) << out;
    // No line of the output is one a client wrote.
    EXPECT_FALSE(Contains(out, "\n" + std::string(kForged))) << out;
  }
  EXPECT_EQ(Slurp(Path("victim")), "kept\n");
  for (const char* name :
       {"sticky/q.csv", "sticky/qm-redis-query_7.log", "sticky/qm-redis-query_7"}) {
    EXPECT_EQ(Slurp(Path(name)), "kept\n") << name;
  }
  QM_NEED(noCgroup);
}

// A cloud that never finishes its configuration answer: each stop signal
// ends the agent at once, with its line and exit code 0 but no shutdown
// event (the cloud link does not exist yet).
TEST_F(HostileProcsTest, SignalsEndTheConfigurationStepAtOnce) {
  cloud_->Script(fakecloud::kGetConfig, {.hang = true});
  const std::pair<int, std::string> signals[] = {
      {SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGHUP, "hangup"}};
  for (const auto& [sig, name] : signals) {
    SCOPED_TRACE(name);
    const size_t asked = cloud_->Calls(fakecloud::kGetConfig).size();
    Process p;
    ASSERT_TRUE(p.Start(Agent({"--dump-file=" + Path("traffic.pcap")}, name + "-config.out")));
    // Sent once the agent waits for the answer.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (cloud_->Calls(fakecloud::kGetConfig).size() == asked &&
           std::chrono::steady_clock::now() < deadline && p.Running()) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(cloud_->Calls(fakecloud::kGetConfig).size(), asked) << p.Output();
    p.Signal(sig);
    // Without the mend the fetch's own time-out ends it, 60 s on, with 7.
    EXPECT_EQ(p.Wait(kRunBound), 0) << p.Output();
    const std::string out = p.Output();
    EXPECT_EQ(Count(out, "] qm-redis-query version 1.7.919 exiting on " + name + "\n"), 1u) << out;
    EXPECT_FALSE(Contains(out, "failed to get config")) << out;
  }
  EXPECT_TRUE(cloud_->Calls(fakecloud::kEvent).empty());
}

// SIGTERM sent while the libraries' initializers run, before main: the
// program's first code has blocked it, so it waits for the interrupt task,
// which ends the configuration step at once with its line (without the mend
// the default action ended the process, killed by the signal).
TEST_F(HostileProcsTest, ASignalBeforeMainWaitsForTheInterruptTask) {
  cloud_->Script(fakecloud::kGetConfig, {.hang = true});
  Launch l = Agent({"--dump-file=" + Path("traffic.pcap")}, "early.out");
  l.env["LD_PRELOAD"] = QM_EARLY_SIGNAL_LIB;
  // The sanitizers' runtime would have its library first otherwise.
  l.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
  Process p;
  ASSERT_TRUE(p.Start(l));
  EXPECT_EQ(p.Wait(kRunBound), 0) << p.Output();
  const std::string out = p.Output();
  EXPECT_EQ(Count(out, "] qm-redis-query version 1.7.919 exiting on terminated\n"), 1u) << out;
  EXPECT_TRUE(cloud_->Calls(fakecloud::kEvent).empty());
}

// What a service manager sends to stop the agent, and a terminal's hang-up:
// the shutdown event, the last line and exit code 0, as for the interrupt.
TEST_F(HostileProcsTest, TerminateAndHangUpStopTheAgentLikeTheInterrupt) {
  QM_NEED_CAPTURE();
  const std::pair<int, std::string> signals[] = {{SIGTERM, "terminated"}, {SIGHUP, "hangup"}};
  for (const auto& [sig, name] : signals) {
    SCOPED_TRACE(name);
    Process p;
    ASSERT_TRUE(p.Start(Agent({"--capture-device=lo"}, name + ".out")));
    // Signals are held from the program's first line on; sent once it runs
    // in earnest, as a service manager would.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!Contains(p.Output(), "Applying filter") &&
           std::chrono::steady_clock::now() < deadline && p.Running()) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(Contains(p.Output(), "Applying filter")) << p.Output();
    const size_t eventsBefore = cloud_->Calls(fakecloud::kEvent).size();
    p.Signal(sig);
    const auto code = p.Wait(kRunBound);
    const std::string out = p.Output();
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(
        Contains(out, "qm-redis-query version 1.7.919 exiting on " + name + " [event:sent]"))
        << out;
    const auto events = cloud_->Calls(fakecloud::kEvent);
    ASSERT_GT(events.size(), eventsBefore);
    const auto last = events.back().As<api_client::Event>();
    EXPECT_EQ(last.Type, "Agent Shutdown");
    EXPECT_EQ(last.Message, "qm-redis-query 1.7.919 stopped: signal received (" + name + ")");
  }
}

}  // namespace
}  // namespace qm::testing::agent
