/*
 * Runs ConfigInit in a forked child with a controlled environment and command line, captures its
 * stdout, stderr and exit code, and checks the host-id requirement, parse errors, log-level names
 * and numbers, the print-and-exit options and the full list of registered options with their
 * defaults and scopes.
 */
#include "dbagent/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "log/log.h"

// The environment, walked in the child to drop QM_ variables.
extern char** environ;

namespace qm::dbagent {
namespace {

struct Child {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads until EOF or an error and then closes the descriptor, so a read ends only after every
// writer has closed its end.
std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

// Runs ConfigInit over `args` in a child process, as the program would,
// then `after` when it returns (exit code 99).
Child RunConfigInit(std::vector<std::string> args, std::string build = "",
                    std::function<void(config::Config&)> after = {}) {
  int out[2], err[2];
  // A failed pipe returns a Child with code -1, which each exit-code check then rejects.
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // The child's stdout and stderr become the write ends of the pipes, and the original pipe
    // descriptors are closed so only 1 and 2 hold them.
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<std::string> names;
    // Names are collected before any unsetting because unsetenv changes the array being walked;
    // once they are gone, no QM_ variable from the test's own environment can set an option.
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      if (entry.starts_with("QM_")) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) unsetenv(n.c_str());
    config::Config cfg;
    cfg.Name = "qm-redis-query";
    cfg.Version = "1.7.919";
    cfg.EnvPrefix = "QM";
    // A path that does not exist, so no config file adds settings; it also shows up as the
    // config-file default.
    cfg.ConfigFile = "/nonexistent/qm-redis-query.conf";
    cfg.Init();
    config::SetCommandLine(std::move(args));
    ConfigInit(cfg, build);
    if (after) after(cfg);
    fflush(stdout);
    // Flushed by hand because _exit skips stdio flushing; 99 marks a run that got past ConfigInit,
    // apart from 0 for print options and 1 for fatal errors.
    _exit(99);
  }
  // The parent closes its copies of the write ends, or its reads would never see EOF.
  close(out[1]);
  close(err[1]);
  Child c;
  c.out = readAll(out[0]);
  c.err = readAll(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  c.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

TEST(ConfigInit, RequiresAHostId) {
  // With no arguments the parse succeeds but the host id stays 0, so stderr ends with the fatal
  // line and stdout stays empty.
  auto c = RunConfigInit({});
  EXPECT_EQ(c.code, 1);
  EXPECT_TRUE(c.err.find("FATAL") != std::string::npos) << c.err;
  EXPECT_TRUE(c.err.ends_with("host-id flag required.\n")) << c.err;
  EXPECT_EQ(c.out, "");

  auto bad = RunConfigInit({"-host-id=7", "-no-such-option"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.err.ends_with("flag provided but not defined: -no-such-option\n")) << bad.err;

  // The boolean's value as the next argument is a stray one: the run would
  // be dry without a word.
  auto stray = RunConfigInit({"-host-id=7", "--dry-run", "false"});
  // The unexpected argument prints the short usage to stderr before the fatal line.
  EXPECT_EQ(stray.code, 1);
  EXPECT_TRUE(stray.err.starts_with("qm-redis-query is ")) << stray.err;
  EXPECT_NE(stray.err.find("  -log-level="), std::string::npos) << stray.err;
  EXPECT_TRUE(stray.err.ends_with(R"(unexpected argument "false" after -dry-run (a boolean )"
                                  R"(option takes its value as -dry-run=false))"
                                  "\n"))
      << stray.err;
}

// Levels by number or by name in any case; anything else ends the parse.
TEST(ConfigInit, LogLevelNamesAndNumbers) {
  const std::pair<std::string, int> cases[] = {
      {"0", 0}, {"5", 5}, {"debug", 6}, {"WARN", 3}, {"Error", 2}, {"disabled", 0}, {"source", 6},
  };
  for (const auto& [text, level] : cases) {
    // The callback runs only if ConfigInit returns, and prints the level that log::SetLevel
    // received.
    auto c = RunConfigInit({"-host-id=7", "-log-level=" + text}, "", [](config::Config&) {
      std::printf("level=%lld\n", static_cast<long long>(log::GetLevel()));
    });
    EXPECT_EQ(c.code, 99) << text << c.err;
    EXPECT_TRUE(c.out.ends_with("level=" + std::to_string(level) + "\n")) << text << c.out;
  }
  // "loud" matches no name and is no integer, so the wrapped error text ends the run.
  auto bad = RunConfigInit({"-host-id=7", "-log-level=loud"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.err.ends_with(R"(invalid value "loud" for flag -log-level: parse error: not a )"
                                R"(level number (0 to 7) or name (DISABLED, FATAL, ... SOURCE))"
                                "\n"))
      << bad.err;
}

TEST(ConfigInit, PrintAndExitOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string build;
    std::string want;  // "usage" for the full usage text
  };
  // When several print options are given the fixed check order wins: license beats build-version,
  // and help-secret beats both. None of these cases gives a host id, yet all exit 0, and an empty
  // build prints an empty line.
  const Case cases[] = {
      {{"-license"}, "", std::string(LicenseText()) + "\n"},
      {{"-build-version"}, "", "\n"},
      {{"-build-version"}, "qm 1.7.919 (abc)", "qm 1.7.919 (abc)\n"},
      {{"-license", "-build-version"}, "b", std::string(LicenseText()) + "\n"},
      {{"-build-version", "-help-secret", "-license"}, "b", "usage"},
      {{"-help-secret"}, "", "usage"},
  };
  for (const auto& c : cases) {
    auto got = RunConfigInit(c.args, c.build);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.code, 0) << what << got.err;
    if (c.want != "usage") {
      EXPECT_EQ(got.out, c.want) << what;
      continue;
    }
    // Every option, hidden ones included, in the full layout.
    EXPECT_TRUE(got.out.starts_with("qm-redis-query is ")) << got.out;
    // The rows include hidden options and -h, which ConfigInit does not register; a long name
    // pushes its description onto the next line.
    for (const char* row : {
             "  -log-level=\"4\"               Logging level (DISABLED, FATAL, ... DEBUG)\n",
             "  -dry-run=\"false\"             If enabled, writes to the API are muted\n",
             "  -max-avg-digest-rate=\"10\"    Maximum number of digests to send on average\n",
             "  -query-log=\"\"                CSV file to log queries as they are first seen.",
             "  -disable-caller-metrics=\"false\"\n                               Disable per-host",
             "  -h=\"false\"                   Show this usage message\n",
             "  -max-cardinality-slots       \"0\"\n",
         }) {
      EXPECT_NE(got.out.find(row), std::string::npos) << what << " lacks " << row;
    }
  }
}

// The registered options, their defaults and which are hidden, as the JSON
// usage with hidden options reports them.
TEST(ConfigInit, RegistersTheOptions) {
  auto c = RunConfigInit(
      {"-host-id=12", "--log-level", "6", "-max-avg-digest-rate=2.5"}, "", [](config::Config& cfg) {
        std::printf("%s", cfg.UsageJSONText(true, false).c_str());
        std::printf("level=%lld rate=%g host=%llu\n", static_cast<long long>(log::GetLevel()),
                    Options().maxAvgDigestRate, static_cast<unsigned long long>(Options().hostId));
      });
  ASSERT_EQ(c.code, 99) << c.err;
  // The JSON usage is everything before the first newline, and the level line is what follows it.
  auto nl = c.out.find('\n');
  EXPECT_EQ(c.out.substr(nl + 1), "level=6 rate=2.5 host=12\n");
  auto doc = nlohmann::json::parse(c.out.substr(0, nl));
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& o : doc["options"]) got[o["name"]] = {o["default"], o["scope"]};
  // The list also holds options ConfigInit does not register, such as config-file, whose default
  // is the path set in RunConfigInit.
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"build-version", {"false", "hidden"}},
      {"license", {"false", "hidden"}},
      {"help-secret", {"false", "hidden"}},
      {"log-level", {"4", "public"}},
      {"disable-tagging", {"false", "hidden"}},
      {"disable-db-metrics", {"false", "hidden"}},
      {"disable-user-metrics", {"false", "hidden"}},
      {"disable-caller-metrics", {"false", "hidden"}},
      {"host-id", {"0", "public"}},
      {"digest-metrics", {"true", "public"}},
      {"max-sample-slots", {"7500", "public"}},
      {"dry-run", {"false", "hidden"}},
      {"max-avg-digest-rate", {"10", "public"}},
      {"enable-cardinality-metrics", {"false", "hidden"}},
      {"max-cardinality-slots", {"0", "hidden"}},
      {"sample-interval", {"360", "public"}},
      {"sample-min-family-time", {"1", "public"}},
      {"sample-rate-limit", {"120", "public"}},
      {"max-sample-length", {"4096", "public"}},  // hidden by the agent's own list
      {"max-important-sample-length", {"16384", "public"}},
      {"query-log", {"", "public"}},
      {"config-file", {"/nonexistent/qm-redis-query.conf", "public"}},
      {"parameter-store-prefix", {"", "public"}},
      {"version", {"false", "public"}},
      {"help", {"false", "public"}},
      {"h", {"false", "hidden"}},
      {"help-json", {"false", "public"}},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qm::dbagent
