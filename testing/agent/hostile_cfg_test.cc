// Hostile configurations against the real program: every one is refused in
// the configuration step with its exit code and one clear line, before the
// agent captures, sends or reports anything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/format.h"
#include "runtime/strings.h"
#include "testing/agent/process.h"
#include "testing/agent/program_test.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/frames/frames.h"
#include "testing/httpserver/certs.h"

namespace qm::testing::agent {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCfgToken = "cfg-t0ken-H";
// The ASan program is several times slower; every case here ends early.
constexpr auto kBound = 60s;

std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

class HostileConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kProgram, X_OK) != 0) GTEST_SKIP() << kProgram << " was not built";
    cloud_ =
        std::make_unique<fakecloud::FakeCloud>(fakecloud::Options{.token = std::string(kCfgToken)});
    ASSERT_TRUE(cloud_->Start());
    auto ca = httpserver::WriteTempFile("hostile-cfg-ca.pem", cloud_->CACertPEM());
    ASSERT_TRUE(ca);
    caFile_ = *ca;
  }
  void TearDown() override {
    if (!caFile_.empty()) std::filesystem::remove(caFile_);
  }

  // A run that would capture a file (no root check), on loopback only; the
  // case's options come last and win over nothing: each names its own.
  struct Run {
    std::optional<int> code;
    std::string output;
    pid_t pid = -1;
  };
  Run Agent(const std::string& name, const std::vector<std::string>& extra,
            const std::map<std::string, std::string>& env = {}) {
    Launch s;
    s.program = kProgram;
    s.args = {"--host-id=7",
              "--api-token=" + std::string(kCfgToken),
              "--log-type=stderr",
              "--lock-dir=" + (dir_ / "lock"),
              "--run-dir=" + (dir_ / "run"),
              "--dump-file=" + (dir_ / "none.pcap")};
    bool binding = false, api = false, aggr = false;
    for (const auto& a : extra) {
      binding |= a.starts_with("--binding");
      api |= a.starts_with("--api-uri");
      aggr |= a.starts_with("--aggr-uri");
    }
    if (!binding) s.args.push_back("--binding=127.0.0.1:6379");
    if (!api) s.args.push_back("--api-uri=" + cloud_->BaseURL());
    if (!aggr) s.args.push_back("--aggr-uri=127.0.0.1:9");
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    s.env = env;
    s.env["SSL_CERT_FILE"] = caFile_;
    std::string file = name;
    for (char& c : file) {
      if (c == '/' || c == ' ') c = '_';
    }
    s.output = dir_ / (file + ".log");
    Process p;
    if (auto st = p.Start(s); !st) {
      ADD_FAILURE() << st.error().Text();
      return {};
    }
    Run r;
    r.pid = p.Pid();
    r.code = p.Wait(kBound);
    if (!r.code) p.Kill();
    r.output = p.Output();
    return r;
  }

  TempDir dir_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::string caFile_;
};

// A cloud answer of `names` options no agent has (3.6 MB for 300 000),
// with `known` added.
std::map<std::string, std::string> UnknownNames(int names,
                                                std::map<std::string, std::string> known) {
  for (int i = 0; i < names; ++i) known.emplace(runtime::Format("k%x", i), "1");
  return known;
}

TEST_F(HostileConfig, RefusedInTheConfigurationStep) {
  const std::string deepFile = dir_.File("deep.json", R"({"binding": )" + Nested(30000) + "}");
  const std::string bigConn = dir_.File("conn.json", R"({"max-conn": "4294967297"})");
  // Numbers past the 64-bit float range, for an option and for a name no
  // option has: a decoding error like any other.
  const std::string hugeConn = dir_.File("huge.json", R"({"max-conn": 1e400})");
  const std::string tinyLevel = dir_.File("tiny.json", R"({"vlan-level": -1e400})");
  const std::string wideUnknown = dir_.File("wide.json", R"({"no-such-option": 1e309})");
  const std::string maxLevel = dir_.File("level.json", R"({"vlan-level": "9223372036854775807"})");
  const std::string fifo = dir_ / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> cloudConfig;  // the cloud's answer, when fetched
    int code;
    std::string line;
  };
  const std::string noFetch = "--fetch-config=false";
  const std::string maxConn = "max-conn must be from 1 to 2147483647, not ";
  const std::string vlanLevel = "vlan-level must be from 0 to 4, not ";
  const std::string int32Range = " must be from 0 to 2147483647, not ";
  const std::vector<Case> cases = {
      // Nesting: refused before anything walks it.
      {"nested file",
       {noFetch, "--config-file=" + deepFile},
       {},
       {},
       1,
       "config file " + deepFile + ": JSON nested deeper than 64 levels"},
      // Connection limits from every source, none narrowed.
      {"max-conn 0", {noFetch, "--max-conn=0"}, {}, {}, 1, maxConn + "0"},
      {"max-conn -1 from the environment",
       {noFetch},
       {{"QM_MAX_CONN", "-1"}},
       {},
       1,
       maxConn + "-1"},
      {"max-conn 2^32+1 from a file",
       {noFetch, "--config-file=" + bigConn},
       {},
       {},
       1,
       maxConn + "4294967297"},
      {"max-conn 2^31 from the cloud",
       {},
       {},
       {{"max-conn", "2147483648"}},
       1,
       maxConn + "2147483648"},
      // A cloud answer of 300 000 names under the answer bound is read in
      // one pass, the unknown names passed over (it took minutes).
      {"300 000 unknown names from the cloud",
       {},
       {},
       UnknownNames(300000, {{"max-conn", "0"}}),
       1,
       maxConn + "0"},
      {"file number 1e400",
       {noFetch, "--config-file=" + hugeConn},
       {},
       {},
       1,
       "config file " + hugeConn + ": number out of range at byte 18"},
      {"file number -1e400",
       {noFetch, "--config-file=" + tinyLevel},
       {},
       {},
       1,
       "config file " + tinyLevel + ": number out of range at byte 21"},
      {"file number 1e309 of no option",
       {noFetch, "--config-file=" + wideUnknown},
       {},
       {},
       1,
       "config file " + wideUnknown + ": number out of range at byte 24"},
      // VLAN levels: each one copies the whole filter; none is narrowed.
      {"vlan-level 1000", {noFetch, "--vlan-level=1000"}, {}, {}, 1, vlanLevel + "1000"},
      {"vlan-level 2^32+2 from the environment",
       {noFetch},
       {{"QM_VLAN_LEVEL", "4294967298"}},
       {},
       1,
       vlanLevel + "4294967298"},
      {"vlan-level 2^63-1 from a file",
       {noFetch, "--config-file=" + maxLevel},
       {},
       {},
       1,
       vlanLevel + "9223372036854775807"},
      {"vlan-level 5 from the cloud", {}, {}, {{"vlan-level", "5"}}, 1, vlanLevel + "5"},
      {"vlan-level -1", {noFetch, "--vlan-level=-1"}, {}, {}, 1, vlanLevel + "-1"},
      {"vlan-id 4096",
       {noFetch, "--vlan-id=4096"},
       {},
       {},
       1,
       "vlan-id must be from 0 to 4095, not 4096"},
      // Capture sizes the capture library takes as 32 bits.
      {"capture-buflen 2^32+1",
       {noFetch, "--capture-buflen=4294967297"},
       {},
       {},
       1,
       "capture-buflen" + int32Range + "4294967297"},
      {"capture-buflen 2^31 from the cloud",
       {},
       {},
       {{"capture-buflen", "2147483648"}},
       1,
       "capture-buflen" + int32Range + "2147483648"},
      {"capture-snaplen 2^32+65552 from the environment",
       {noFetch},
       {{"QM_CAPTURE_SNAPLEN", "4295032848"}},
       {},
       1,
       "capture-snaplen" + int32Range + "4295032848"},
      {"capture-timeout 2^32",
       {noFetch, "--capture-timeout=4294967296"},
       {},
       {},
       1,
       "capture-timeout" + int32Range + "4294967296"},
      // Megabytes times a million must fit in 64 bits.
      {"log-max-size overflow",
       {noFetch, "--log-type=file", "--log-dir=" + (dir_ / "logs"),
        "--log-max-size=70761710266749840"},
       {},
       {},
       1,
       "log-max-size must be at most 9223372036854 (MB), not 70761710266749840"},
      {"debug-queries of 40 000 bytes",
       {noFetch, "--debug-queries=" + std::string(40000, 'q')},
       {},
       {},
       1,
       "debug-queries must be at most 4096 bytes, not 40000"},
      // Files that are no files: nothing is read, nothing blocks.
      {"config file /dev/zero",
       {noFetch, "--config-file=/dev/zero"},
       {},
       {},
       1,
       "config file /dev/zero: not a regular file"},
      {"config file a FIFO",
       {noFetch, "--config-file=" + fifo},
       {},
       {},
       1,
       "config file " + fifo + ": not a regular file"},
      // Ports outside 1..65535 in every address option.
      {"binding port 0",
       {noFetch, "--binding=127.0.0.1:6379,127.0.0.1:0"},
       {},
       {},
       1,
       "invalid binding 127.0.0.1:0: port 0 is outside 1..65535"},
      {"binding port 0 from the cloud",
       {"--binding="},
       {},
       {{"binding", "[::1]:0"}},
       1,
       "invalid binding [::1]:0: port 0 is outside 1..65535"},
      {"api-uri port 99999",
       {noFetch, "--api-uri=https://u:apipw@127.0.0.1:99999/api"},
       {},
       {},
       1,
       "invalid api-uri https://127.0.0.1:99999/api: port 99999 is outside 1..65535"},
      {"http proxy port 99999",
       {noFetch, "--proxy-uri=http://127.0.0.1:99999"},
       {},
       {},
       4,
       "bad proxy: proxy: invalid port in 127.0.0.1:99999"},
      {"socks proxy port 0",
       {noFetch, "--proxy-uri=socks5://127.0.0.1:0"},
       {},
       {},
       4,
       "bad proxy: proxy: invalid port in 127.0.0.1:0"},
      // A stray argument ends the run, with the usage, instead of the parse.
      {"dry-run false",
       {noFetch, "--dry-run", "false"},
       {},
       {},
       1,
       R"(unexpected argument "false" after -dry-run (a boolean option takes its value as )"
       R"(-dry-run=false))"},
      {"log-level by a wrong name",
       {noFetch, "--log-level=loud"},
       {},
       {},
       1,
       "not a level number (0 to 7) or name (DISABLED, FATAL, ... SOURCE)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cloud_->SetConfig(k.cloudConfig);
    const size_t calls = cloud_->Calls().size();
    const Run r = Agent(k.name, k.args, k.env);
    // A row that hangs is one failure; the rows after it still run.
    if (!r.code) {
      ADD_FAILURE() << "still running: " << r.output.substr(0, 4000);
      continue;
    }
    EXPECT_EQ(*r.code, k.code) << r.output;
    EXPECT_NE(r.output.find(k.line), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("apipw"), std::string::npos) << r.output;
    if (k.name == "dry-run false") {
      EXPECT_NE(r.output.find("  -log-level=\"4\""), std::string::npos) << "no usage: " << r.output;
    }
    // Nothing but the configuration fetch reached the cloud.
    for (size_t i = calls; i < cloud_->Calls().size(); ++i) {
      EXPECT_EQ(cloud_->Calls()[i].kind, fakecloud::kGetConfig) << cloud_->Calls()[i].target;
    }
  }
}

// One connection to 127.0.0.1:6379 sending `commands`, each answered.
std::string CaptureFile(const TempDir& dir, std::string_view name,
                        const std::vector<std::string>& commands) {
  frames::Conversation c({"127.0.0.1", 40001}, {"127.0.0.1", 6379});
  c.Handshake();
  for (const auto& cmd : commands) c.Request(cmd).Reply("+OK\r\n");
  c.Close();
  const std::string path = dir / name;
  EXPECT_TRUE(frames::WritePcap(path, c));
  return path;
}

// The RESP form of one command.
std::string Command(const std::vector<std::string>& words) {
  std::string out = runtime::Format("*%d\r\n", words.size());
  for (const auto& w : words) out += runtime::Format("$%d\r\n%s\r\n", w.size(), w);
  return out;
}

// Options the agent takes, with a word where they would have it count
// nothing, do nothing or reach somewhere the operator did not choose; each
// run reads a capture file to its end.
TEST_F(HostileConfig, TakenWithAWord) {
  const std::string file = CaptureFile(dir_, "sets.pcap", {Command({"SET", "k", "v"})});
  const std::string planted = dir_ / "planted.csv";
  const std::string plantedLogs = dir_ / "planted-logs";
  const std::string zs(1500, 'z');
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> cloudConfig;    // fetched when not empty
    std::vector<std::pair<std::string, size_t>> says;  // a text and how many times
  };
  const std::string pathRule =
      " from the API: paths come only from the command line, the environment and configuration "
      "files";
  // The options of the first run are independent: one run takes them all.
  const std::vector<Case> cases = {
      {"options that would count nothing, upload in a loop or end the start",
       {"--capture-snaplen=1", "--capture-subsampling=64", "--profiling=mutex/1ns",
        "--aggr-uri=127.0.0.1:99999,127.0.0.1:http,127.0.0.1:9",
        "--debug-queries=12 " + zs + " ab " + zs + " ab 00000000000000ff"},
       {},
       {{"[WARN] pid[{pid}] capture-snaplen 1: frames longer than that are not decoded, and a "
         "frame that carries a command is rarely shorter than 128 bytes",
         1},
        {"[WARN] pid[{pid}] capture-subsampling 64: the capture keeps one client connection in "
         "256 (any value from 8 up)",
         1},
        // Each profile is a call to the cloud: not in a loop.
        {"prof: bad duration in option 'mutex/1ns': interval must be at least 1s", 1},
        {"sent mutex profile", 0},
        // A bad address is one candidate less, not the end of the start.
        {"Ignoring aggregator URI 127.0.0.1:99999: port 99999 is outside 1..65535", 1},
        {"Ignoring aggregator URI 127.0.0.1:http: invalid port \"http\"", 1},
        {"Using aggregator URI 127.0.0.1:9", 1},
        // Each bad piece once, cut short: the log grows with the option, not
        // with its square.
        {"parsing error for [", 2},
        {"debugQueries(12 " + std::string(61, 'z') + "...) parsing error for [" +
             std::string(64, 'z') + "...]: parsing \"" + std::string(64, 'z') +
             "...\": invalid syntax",
         1},
        {"parsing error for [ab]: parsing \"ab\": not 16 hexadecimal digits", 1}}},
      // The cloud may set options, never the files the agent writes as root.
      {"paths from the cloud",
       {"--binding="},
       {{"binding", "127.0.0.1:6379"},
        {"query-log", planted + "\n* * * * * root touch /tmp/qm-planted"},
        {"log-dir", plantedLogs},
        {"lock-dir", plantedLogs},
        {"run-dir", plantedLogs},
        {"pid-dir", plantedLogs},
        {"dump-file", plantedLogs},
        {"config-file", planted}},
       {{"[WARN] pid[{pid}] ignoring query-log" + pathRule, 1},
        {"ignoring log-dir" + pathRule, 1},
        {"ignoring lock-dir" + pathRule, 1},
        {"ignoring run-dir" + pathRule, 1},
        {"ignoring pid-dir" + pathRule, 1},
        {"ignoring dump-file" + pathRule, 1},
        {"ignoring config-file" + pathRule, 1}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cloud_->SetConfig(k.cloudConfig);
    std::vector<std::string> args = {"--dump-file=" + file};
    if (k.cloudConfig.empty()) args.push_back("--fetch-config=false");
    args.insert(args.end(), k.args.begin(), k.args.end());
    const Run r = Agent(k.name, args);
    ASSERT_TRUE(r.code) << "still running: " << r.output;
    EXPECT_EQ(*r.code, 0) << r.output;
    for (auto [text, times] : k.says) {
      if (auto at = text.find("{pid}"); at != std::string::npos) {
        text.replace(at, 5, std::to_string(r.pid));
      }
      EXPECT_EQ(Count(r.output, text), times) << text << "\n" << r.output.substr(0, 20000);
    }
    size_t longest = 0;
    for (auto line : runtime::Split(r.output, "\n")) longest = std::max(longest, line.size());
    EXPECT_LT(longest, 1024u) << r.output.substr(0, 20000);
  }
  EXPECT_FALSE(std::filesystem::exists(planted));
  EXPECT_FALSE(std::filesystem::exists(plantedLogs));
}

// A client's key holding a line break, a quote and a comma, with a crontab
// line after the break, stays inside its field: read back by Python's csv
// module the query log holds one row of four fields per new digest, each
// beginning with its time, and the crontab text is never a row.
TEST_F(HostileConfig, QueryLogRowsStayRows) {
  const std::string cron = "* * * * * root touch /tmp/qm-planted";
  const std::string file = CaptureFile(
      dir_, "keys.pcap",
      {Command({"SET", "k\n" + cron + "\n", "v"}), Command({"GET", "a\",\r\n" + cron})});
  const std::string csv = dir_ / "q.csv";
  const Run r =
      Agent("query log", {"--fetch-config=false", "--dump-file=" + file, "--query-log=" + csv});
  ASSERT_TRUE(r.code) << r.output;
  ASSERT_EQ(*r.code, 0) << r.output;
  ASSERT_TRUE(Contains(ReadFile(csv), cron)) << ReadFile(csv);

  Launch py;
  py.program = "/usr/bin/python3";
  py.args = {"-c",
             "import csv, re, sys\n"
             "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
             "print('rows', len(rows))\n"
             "for row in rows:\n"
             "    ok = len(row) == 4 and re.match(r'\\d{4}-\\d\\d-\\d\\d ', row[0])\n"
             "    print('row', 'ok' if ok else 'bad', repr(row))\n",
             csv};
  py.output = dir_ / "csv-read.txt";
  Process p;
  ASSERT_TRUE(p.Start(py));
  ASSERT_EQ(p.Wait(kBound), 0) << p.Output();
  const std::string read = p.Output();
  EXPECT_TRUE(Contains(read, "rows 2\n")) << read;
  EXPECT_EQ(Count(read, "row ok"), 2u) << read;
  EXPECT_EQ(Count(read, "\\n" + cron), 2u) << read;  // inside the text fields
}

// The cloud's configuration answer nested 30 000 deep: an answer refused like
// any other bad one.
TEST_F(HostileConfig, NestedCloudAnswerIsRefused) {
  cloud_->Script(fakecloud::kGetConfig,
                 {.body = R"({"binding": )" + Nested(30000) + "}", .times = 1});
  const Run r = Agent("nested cloud", {});
  ASSERT_TRUE(r.code) << r.output;
  EXPECT_EQ(*r.code, 7) << r.output;
  EXPECT_NE(r.output.find("failed to get config from the API: JSON nested deeper than 64 levels"),
            std::string::npos)
      << r.output;
}

// A password in the API's address stays out of the start line and the
// configuration report; plain http is warned about.
TEST_F(HostileConfig, APIAddressCredentialsAndPlainHTTP) {
  const std::string base = cloud_->BaseURL();  // https://127.0.0.1:port/api
  const std::string withUser = "https://agent:apipw@" + base.substr(std::string("https://").size());
  const Run r = Agent("userinfo", {"--api-uri=" + withUser});
  ASSERT_TRUE(r.code) << r.output;
  EXPECT_NE(r.output.find("starting, binding to"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("and " + base), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("apipw"), std::string::npos) << r.output;
  const auto reports = cloud_->Calls(fakecloud::kReportConfig);
  ASSERT_EQ(reports.size(), 1u) << r.output;
  EXPECT_NE(reports[0].body.find(base), std::string::npos) << reports[0].body;
  EXPECT_EQ(reports[0].body.find("apipw"), std::string::npos) << reports[0].body;

  // Ended right after the warning by a refused limit: nothing is sent.
  const Run plain = Agent(
      "plain http", {"--fetch-config=false", "--api-uri=http://127.0.0.1:1/api", "--max-conn=0"});
  ASSERT_TRUE(plain.code) << plain.output;
  EXPECT_EQ(*plain.code, 1) << plain.output;
  EXPECT_NE(plain.output.find("[WARN] pid[" + std::to_string(plain.pid) +
                              "] api-uri http://127.0.0.1:1/api is not https: the API token is "
                              "sent in clear text"),
            std::string::npos)
      << plain.output;
}

}  // namespace
}  // namespace qm::testing::agent
