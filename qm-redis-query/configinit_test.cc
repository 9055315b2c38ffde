#include "qm-redis-query/configinit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/digest/redis/digest.h"
#include "dbagent/config.h"
#include "log/log.h"
#include "proto/redis/conn.h"
#include "proto/tcp/sniffer/reassembly/reassembly.h"
#include "runtime/format.h"
#include "snifferagent/settings.h"
#include "sys/privileges.h"
#include "testing/fakecloud/fakecloud.h"

extern char** environ;

namespace qm::qm_redis_query {
namespace {

using ::testing::AllOf;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

// The exit code of a child whose configuration step returned.
constexpr int kReturned = 42;

// Options of a run that stays on this machine: no cloud fetch, no
// configuration file, the log on standard error. `changes` adds options or
// replaces them; an empty value drops one.
std::vector<std::string> Args(std::map<std::string, std::string> changes = {}) {
  std::map<std::string, std::string> opts = {
      {"config-file", "="},          {"api-token", "t0ken"},    {"host-id", "7"},
      {"binding", "127.0.0.1:6379"}, {"fetch-config", "false"}, {"log-type", "stderr"},
  };
  for (auto& [k, v] : changes) opts[k] = v;
  std::vector<std::string> args;
  for (const auto& [k, v] : opts) {
    if (v.empty()) continue;
    args.push_back("--" + k + (v == "=" ? "=" : "=" + v));
  }
  return args;
}

// Processors this process may run on.
int Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

// What the driver would read after the step.
std::string Report(config::Config& cfg) {
  const auto& s = snifferagent::Current();
  const auto& o = s.options;
  const auto& p = s.process;
  const auto& q = dbagent::Options();
  std::string ids;
  for (auto id : p.debugQueryIDs) ids += runtime::Format("%d ", id);
  auto line = [](std::string_view k, const auto& v) { return runtime::Format("%s=%v\n", k, v); };
  std::string out = "\n";
  out += line("stream-length-limit", o.streamLengthLimit);
  out += line("StreamLengthLimit", proto::tcp::sniffer::StreamLengthLimit.load());
  out += line("capture-mode", o.captureMode);
  out += line("captureSyncMode", static_cast<int>(p.captureSyncMode));
  out += line("DigestMode", core::digest::redis::DigestMode.load());
  out += line("SamplingEnabled", proto::redis::SamplingEnabled.load());
  out += line("disable-sampling", o.disableSampling);
  out += line("max-sample-length", q.maxSampleLength);
  out += line("max-important-sample-length", q.maxImportantSampleLength);
  out += line("binding", o.binding);
  out += line("bindingSpec", p.bindingSpec);
  out += line("supportIPv6", p.supportIPv6);
  out += line("captureSubsampling", p.captureSubsampling);
  out += line("subsampleScale", p.subsampleScale);
  out += line("debugQueryIDs", ids);
  out += line("extraSampleFilters", p.extraSampleFilters.size());
  out += line("patternSampleFilter", p.patternSampleFilter != nullptr);
  out += line("robust", runtime::Format("%v/%v/%v", p.robustOptions.RateLimit,
                                        runtime::FormatDuration(p.robustOptions.Timeout),
                                        p.robustOptions.PrintStack));
  out += line("forced", q.disableTagging && q.disableDbMetrics && q.disableUserMetrics);
  out += line("timedDurationFloor", p.timedDurationFloor);
  out += line("apiClient", p.apiClient != nullptr);
  out += line("log-level", static_cast<int64_t>(log::GetLevel()));
  out += line("processors", Processors());
  for (const auto& [name, c] : cfg.CurrentConfig()) {
    // As the configuration report sends it.
    out += runtime::Format("option %s=%s source=%s\n", name, c.Sensitive ? "" : c.Value, c.Source);
  }
  out += "USAGE\n" + cfg.UsageText(false) + "HIDDEN\n" + cfg.UsageText(true) + "JSON\n" +
         cfg.UsageJSONText(true, false) + "\n";
  return out;
}

// Runs the whole step in this process (a child) over `args` with the rights
// of root unless `rights` says otherwise, writes the report and what `more`
// adds to standard error and exits with kReturned.
[[noreturn]] void Step(std::vector<std::string> args, bool root = true,
                       std::function<std::string(config::Config&)> more = {}) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    if (entry.starts_with("QM_")) env.push_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& n : env) unsetenv(n.c_str());
  sys::detail::SetRightsSourceForTest({
      .rights = [root]() -> runtime::Result<w32::ProcessRights> {
        return w32::ProcessRights{root ? 0u : 1000u, root, root};
      },
      .enableDebug = {},
  });
  config::SetCommandLine(std::move(args));
  config::Config cfg;
  configInit(cfg);
  std::string text = Report(cfg);
  if (more) text += more(cfg);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  _exit(kReturned);
}

class ConfigInitTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ConfigInitTest, DefaultsWithTokenHostAndBinding) {
  EXPECT_EXIT(
      Step(Args()), ExitedWithCode(kReturned),
      AllOf(HasSubstr("\nstream-length-limit=100\n"), HasSubstr("\nStreamLengthLimit=100\n"),
            HasSubstr("\ncapture-mode=auto\n"), HasSubstr("\ncaptureSyncMode=2\n"),
            HasSubstr("\nDigestMode=1\n"), HasSubstr("\nSamplingEnabled=true\n"),
            HasSubstr("\nbinding=127.0.0.1:6379\n"), HasSubstr("\nsupportIPv6=false\n"),
            HasSubstr("\nsubsampleScale=1\n"), HasSubstr("\nextraSampleFilters=1\n"),
            HasSubstr("\npatternSampleFilter=false\n"), HasSubstr("\nrobust=1/5s/true\n"),
            HasSubstr("\nforced=true\n"), HasSubstr("\ntimedDurationFloor=-1\n"),
            HasSubstr("\napiClient=true\n"),
            // The usage shows the entry point's defaults.
            HasSubstr("-stream-length-limit=\"100\""), HasSubstr("-capture-mode=\"auto\""),
            HasSubstr("-digest-pfx-collapse=\"\""), HasSubstr("-tag-blacklist=\"uuid\""),
            HasSubstr("-digest-mode=\"default\""),
            HasSubstr("-aggr-uri=\"/var/run/quillmoor/qm-aggregator/qm-aggregator.sock,"
                      "127.0.0.1:8034\"")));
}

TEST_F(ConfigInitTest, HiddenOptionsStayOutOfTheUsage) {
  auto shown = [](config::Config& cfg) {
    const std::string plain = cfg.UsageText(false), all = cfg.UsageText(true);
    std::string out;
    for (std::string name :
         {"query-log", "max-sample-length", "capture-mode", "skip-certs", "mysql-metrics-uri",
          "dump-file", "binding", "max-important-sample-length", "digest-mode", "rtime-warn"}) {
      const bool inPlain = plain.find("-" + name + "=") != std::string::npos;
      const bool inAll = all.find("-" + name + "=") != std::string::npos;
      out += runtime::Format("SHOWN %s %v %v\n", name, inPlain, inAll);
    }
    return out;
  };
  EXPECT_EXIT(
      Step(Args(), true, shown), ExitedWithCode(kReturned),
      AllOf(HasSubstr("SHOWN query-log false true\n"),
            HasSubstr("SHOWN max-sample-length false true\n"),
            HasSubstr("SHOWN capture-mode false true\n"),
            HasSubstr("SHOWN skip-certs false true\n"),
            HasSubstr("SHOWN mysql-metrics-uri false true\n"),
            HasSubstr("SHOWN dump-file false true\n"), HasSubstr("SHOWN binding true true\n"),
            HasSubstr("SHOWN max-important-sample-length true true\n"),
            HasSubstr("SHOWN digest-mode true true\n"), HasSubstr("SHOWN rtime-warn true true\n")));
}

// Runs whose step returns, with what the driver then reads.
TEST_F(ConfigInitTest, DerivedSettings) {
  struct Case {
    std::map<std::string, std::string> opts;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{{"digest-mode", "aggressive"}}, {"DigestMode=1"}},
      {{{"digest-mode", "hexterminator"}}, {"DigestMode=2"}},
      {{{"digest-mode", "cmdonly"}}, {"DigestMode=4"}},
      {{{"max-sample-length", "0"}},
       {"max-sample-length=63488", "max-important-sample-length=63488"}},
      {{{"max-sample-length", "-5"}, {"max-important-sample-length", "70000"}},
       {"max-sample-length=63488", "max-important-sample-length=63488"}},
      {{{"max-sample-length", "5000"}, {"max-important-sample-length", "100"}},
       {"max-sample-length=5000", "max-important-sample-length=5000"}},
      {{{"dyn-sample-text", "true"}, {"disable-sampling", "true"}},
       {"disable-sampling=false", "SamplingEnabled=true"}},
      {{{"disable-sampling", "true"}}, {"SamplingEnabled=false"}},
      {{{"disable-sampling", "true"}, {"query-log", "/dev/null"}}, {"SamplingEnabled=true"}},
      {{{"query-comment-pattern", "*"}}, {"SamplingEnabled=false"}},
      {{{"query-comment-pattern", "a(b)"}}, {"SamplingEnabled=false"}},
      {{{"capture-mode", "ASYNC"}}, {"capture-mode=async", "captureSyncMode=1"}},
      {{{"binding", "[::1]:6379"}}, {"supportIPv6=true", "binding=[::1]:6379"}},
      {{{"binding", "[::1]:6379"}, {"support-ipv6", "false"}}, {"supportIPv6=false"}},
      {{{"support-ipv6", "true"}}, {"supportIPv6=true"}},
      {{{"binding", "127.0.0.2:6380,127.0.0.1:6379"}},
       {"binding=127.0.0.1:6379,127.0.0.2:6380", "bindingSpec=127.0.0.2:6380,127.0.0.1:6379"}},
      {{{"capture-subsampling", "3"}}, {"captureSubsampling=3", "subsampleScale=8"}},
      {{{"capture-subsampling", "70"}}, {"captureSubsampling=8", "subsampleScale=256"}},
      {{{"capture-subsampling", "4294967296"}}, {"captureSubsampling=8", "subsampleScale=256"}},
      {{{"capture-subsampling", "5"}, {"subsample-scaling", "false"}},
       {"captureSubsampling=5", "subsampleScale=1"}},
      {{{"stream-length-limit", "7"}}, {"StreamLengthLimit=7"}},
      {{{"debug-queries", "12 00000000000000ff word"}},
       {"debugQueryIDs=12 255 ", "extraSampleFilters=1",
        "debugQueries(12 00000000000000ff word) parsing error for [word]"}},
      {{{"query-whitelist-pattern", "^get"}}, {"patternSampleFilter=true"}},
      {{{"query-audit-pattern", "^set"}, {"enable-audit-first-filter", "true"}},
       {"extraSampleFilters=3"}},
      {{{"robust-rate", "2.5"}, {"robust-timeout", "7s"}}, {"robust=2.5/7s/true"}},
      // Redis has no tags, databases or users, whatever the sources say.
      {{{"disable-tagging", "false"}, {"disable-db-metrics", "false"}}, {"forced=true"}},
      // A capture file needs no rights, but everything else stays required.
      {{{"dump-file", "/nonexistent.pcap"}}, {"option dump-file=/nonexistent.pcap source=cmdline"}},
      // The SOURCE level is held as DEBUG.
      {{{"log-level", "7"}}, {"log-level=6"}},
  };
  for (const auto& c : cases) {
    std::vector<::testing::Matcher<const std::string&>> all;
    for (const auto& w : c.want) all.push_back(HasSubstr(w));
    const bool root = !c.opts.contains("dump-file");
    EXPECT_EXIT(Step(Args(c.opts), root), ExitedWithCode(kReturned), ::testing::AllOfArray(all))
        << ::testing::PrintToString(Args(c.opts));
  }
}

// The child starts with this process's processors.
TEST_F(ConfigInitTest, NumProcsLimitsProcessors) {
  const int have = Processors();
  ASSERT_GT(have, 0);
  for (int n : {1, 2, 0, 1000}) {
    const int want = n < 1 ? have : std::min(n, have);
    EXPECT_EXIT(Step(Args({{"num-procs", std::to_string(n)}})), ExitedWithCode(kReturned),
                HasSubstr(runtime::Format("\nprocessors=%d\n", want)))
        << n;
  }
}

// Every check that ends the process, with its code and text, and which of
// two failures comes first.
TEST_F(ConfigInitTest, FailedChecks) {
  struct Case {
    std::map<std::string, std::string> opts;
    bool root;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {{{"host-id", ""}}, true, 1, "host-id flag required."},
      {{{"digest-mode", "fancy"}}, true, 1, "value not allowed"},
      {{{"max-conn", "many"}}, true, 1, "max-conn"},
      {{}, false, 9, "need to run as root / elevated admin"},
      {{{"api-token", ""}}, true, 3, "api-token flag required."},
      {{{"api-token", ""}, {"dump-file", "/nonexistent.pcap"}},
       false,
       3,
       "api-token flag required."},
      {{{"api-token", ""}, {"binding", ""}}, true, 3, "api-token flag required."},
      {{{"proxy-uri", "ftp://127.0.0.1:1"}}, true, 4, "bad proxy: unknown scheme ftp"},
      {{{"log-type", "syslog"}}, true, 1, "syslog unsupported"},
      {{{"log-type", "journal"}, {"binding", ""}},
       true,
       1,
       "illegal value for --log-type: journal"},
      {{{"log-type", "file"}, {"log-dir", "/proc/no/such/dir"}}, true, 1, "/proc/no/such/dir"},
      {{{"binding", ""}}, true, 1, "binding flag required."},
      {{{"binding", ""}, {"dump-file", "/nonexistent.pcap"}}, false, 1, "binding flag required."},
      {{{"binding", "6379"}}, true, 1, "invalid binding 6379"},
      {{{"binding", "ns1@(127.0.0.1:6379)"}},
       true,
       1,
       "invalid binding namespace ns1@(127.0.0.1:6379)"},
      {{{"capture-mode", "turbo"}}, true, 1, "Unknown capture mode"},
      {{{"enable-audit-first-filter", "true"}, {"max-sample-slots", "0"}},
       true,
       1,
       "max-sample-slots must be 1 or more with enable-audit-first-filter"},
      {{{"query-audit-pattern", "("}}, true, 1, "Invalid audit pattern: "},
      {{{"query-whitelist-pattern", "("}}, true, 1, "Invalid whitelist pattern"},
      {{{"query-blacklist-pattern", "a["}}, true, 1, "Invalid blacklist pattern"},
      {{{"query-comment-pattern", "("}}, true, 1, "Invalid query-comment-pattern regexp \"(\" : "},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(Step(Args(c.opts), c.root), ExitedWithCode(c.code),
                AllOf(HasSubstr("FATAL"), HasSubstr(c.text)))
        << ::testing::PrintToString(Args(c.opts));
  }
}

TEST_F(ConfigInitTest, LogFileNamedAfterProgramAndHost) {
  // A directory the step makes itself.
  auto dir =
      std::filesystem::temp_directory_path() / runtime::Format("qm-cfg-log-%d", getpid()) / "log";
  auto probe = [](config::Config&) {
    auto& o = snifferagent::Current().options;
    auto file = std::filesystem::path(o.logDir) / "qm-redis-query_7.log";
    log::Println("a line for the file");
    std::string text;
    if (FILE* f = std::fopen(file.c_str(), "r")) {
      char buf[4096];
      text.assign(buf, std::fread(buf, 1, sizeof buf, f));
      std::fclose(f);
    }
    std::filesystem::remove_all(std::filesystem::path(o.logDir).parent_path());
    return "FILE\n" + text;
  };
  EXPECT_EXIT(Step(Args({{"log-type", "file"}, {"log-dir", dir.string()}}), true, probe),
              ExitedWithCode(kReturned), ::testing::ContainsRegex("FILE\n.*a line for the file"));
}

// Sensitive values never reach the usage, the configuration report's values
// or any line the step writes.
TEST_F(ConfigInitTest, SensitiveValuesAreNeverShown) {
  auto args = Args({{"api-token", "tok-S3CRET-1"},
                    {"proxy-uri", "http://u:S3CRET-2@127.0.0.1:3128"},
                    {"mysql-metrics-uri", "mysql://u:S3CRET-3@127.0.0.1/"}});
  EXPECT_EXIT(Step(args), ExitedWithCode(kReturned),
              AllOf(Not(HasSubstr("S3CRET")), HasSubstr("option api-token=")));
  // The report marks them, so the report call withholds them.
  auto flags = [](config::Config& cfg) {
    std::string out = "FLAGS";
    for (const auto& [name, c] : cfg.CurrentConfig()) {
      if (c.Sensitive) out += " " + name;
    }
    return out + "\n";
  };
  EXPECT_EXIT(Step(Args(), true, flags), ExitedWithCode(kReturned),
              HasSubstr("FLAGS api-token mysql-metrics-uri proxy-uri\n"));
  // A proxy that is refused is named without its password.
  EXPECT_EXIT(Step(Args({{"proxy-uri", "ftp://u:S3CRET-4@127.0.0.1:1"}})), ExitedWithCode(4),
              AllOf(HasSubstr("bad proxy:"), Not(HasSubstr("S3CRET"))));
}

class FetchConfigTest : public ConfigInitTest {
 protected:
  std::vector<std::string> CloudArgs(testing::fakecloud::FakeCloud& cloud,
                                     std::map<std::string, std::string> more = {}) {
    more["api-uri"] = cloud.BaseURL();
    more.try_emplace("api-token", "cloud-token");
    more["fetch-config"] = "true";
    more["skip-certs"] = "true";
    return Args(more);
  }
};

TEST_F(FetchConfigTest, AppliedUnderApiNeverOverEarlierSources) {
  testing::fakecloud::FakeCloud cloud({
      .token = "cloud-token",
      .config = {{"max-conn", "123"},
                 {"vlan-level", "2"},
                 {"dyn-sample-text", "true"},
                 {"log-level", "6"},
                 {"no-such-option", "1"}},
  });
  ASSERT_TRUE(cloud.Start());
  auto calls = [&cloud](config::Config&) {
    std::string out;
    for (const auto& c : cloud.Calls()) {
      out += runtime::Format("CALL %s %s %d %s\n", c.kind, c.method, c.host, c.agent);
    }
    return out;
  };
  EXPECT_EXIT(Step(CloudArgs(cloud, {{"vlan-level", "1"}}), true, calls), ExitedWithCode(kReturned),
              AllOf(HasSubstr("option max-conn=123 source=api\n"),
                    HasSubstr("option vlan-level=1 source=cmdline\n"),
                    HasSubstr("option dyn-sample-text=false source=\n"),
                    // A level only the cloud gives is never applied.
                    HasSubstr("option log-level=6 source=api\n"), HasSubstr("\nlog-level=4\n"),
                    HasSubstr("CALL config GET 7 qm-redis-query\n")));
}

TEST_F(FetchConfigTest, ErrorEndsWithCode7) {
  testing::fakecloud::FakeCloud cloud({.token = "cloud-token"});
  ASSERT_TRUE(cloud.Start());
  cloud.Script(testing::fakecloud::kGetConfig, {.status = 500});
  EXPECT_EXIT(Step(CloudArgs(cloud)), ExitedWithCode(7),
              AllOf(HasSubstr("FATAL"), HasSubstr("failed to get config from the API:")));
  // A token the cloud refuses is an error too.
  EXPECT_EXIT(Step(CloudArgs(cloud, {{"api-token", "wrong"}})), ExitedWithCode(7),
              HasSubstr("failed to get config from the API:"));
}

}  // namespace
}  // namespace qm::qm_redis_query
