// Hostile configurations against the real program: every one is refused in
// the configuration step with its exit code and one clear line, before the
// agent captures, sends or reports anything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "testing/agent/process.h"
#include "testing/agent/program_test.h"
#include "testing/fakecloud/fakecloud.h"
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

TEST_F(HostileConfig, RefusedInTheConfigurationStep) {
  const std::string deepFile = dir_.File("deep.json", R"({"binding": )" + Nested(30000) + "}");
  const std::string bigConn = dir_.File("conn.json", R"({"max-conn": "4294967297"})");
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
      {"aggr-uri port 99999",
       {noFetch, "--aggr-uri=127.0.0.1:99999"},
       {},
       {},
       1,
       "invalid aggr-uri 127.0.0.1:99999: port 99999 is outside 1..65535"},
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
    ASSERT_TRUE(r.code) << "still running: " << r.output;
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
