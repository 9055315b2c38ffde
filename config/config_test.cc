/*
 * Tests the configuration object end to end: command-line syntax and its errors, precedence
 * between every pair of sources, environment names, configuration-file decoding and refusals, the
 * parameter store both from memory and over HTTP, the print-and-exit options, and the exact usage
 * layouts. ScopedEnv clears the prefixed variables around each test, FakeStore serves pages kept
 * in memory, and most cases build a fresh Config so no sources or options carry over. The fixture
 * hands its FakeStore to the Config through newParameterStore, and the Config takes ownership when
 * it calls that factory.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "runtime/exit.h"
#include "testing/httpserver/httpserver.h"

extern char** environ;

namespace qm::config {
namespace {

namespace fs = std::filesystem;
namespace hs = qm::testing::httpserver;

// Removes every variable with these prefixes for the test and restores
// the environment afterwards.
class ScopedEnv {
 public:
  // environ is copied first because unsetenv changes the array being walked. Variables starting
  // with QM_, qm_ or AWS_ are removed, so the host's own settings cannot reach the parse or the
  // store client.
  ScopedEnv() {
    for (char** e = environ; e && *e; ++e) saved_.emplace_back(*e);
    for (const auto& entry : saved_) {
      std::string name = entry.substr(0, entry.find('='));
      if (name.starts_with("QM_") || name.starts_with("qm_") || name.starts_with("AWS_")) {
        unsetenv(name.c_str());
      }
    }
  }
  // Every variable present now is removed and the saved ones are set again, which also undoes
  // variables the test added.
  ~ScopedEnv() {
    std::vector<std::string> now;
    for (char** e = environ; e && *e; ++e) now.emplace_back(*e);
    for (const auto& entry : now) unsetenv(entry.substr(0, entry.find('=')).c_str());
    for (const auto& entry : saved_) {
      auto eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }
  void Set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::string> saved_;
};

// A parameter store that answers from pages kept in memory.
class FakeStore : public awsps::ParameterStore {
 public:
  std::map<std::string, std::vector<awsps::Page>> pages;
  std::vector<std::string> asked;
  // The token is read as the decimal index of the page for that path. A path without pages, or an
  // index past them, gets an empty page with no token, which ends the reader's loop. Each call is
  // logged as "path#token".
  runtime::Result<awsps::Page> GetParametersByPath(std::string_view path,
                                                   std::string_view token) override {
    asked.push_back(std::string(path) + "#" + std::string(token));
    auto& list = pages[std::string(path)];
    size_t i = token.empty() ? 0 : std::stoul(std::string(token));
    if (i >= list.size()) return awsps::Page{};
    return list[i];
  }
};

// The options most tests register, one of each kind, two of them sensitive.
struct TestOptions {
  int64_t maxConn = 0;
  std::string name = "none";
  bool verbose = false;
  double ratio = 0.5;
  runtime::Duration wait = std::chrono::seconds(90);
  StringSlice list{"a", "b"};
  StringChoose mode = NewStringChoose("auto", {"on", "off"});
  int64_t pin = 0;
  std::string token;

  // The two names marked at the end are sensitive, so their values are withheld from refusal
  // messages and the usage text.
  void Register(Config& cfg) {
    cfg.Init();
    cfg.Add(&maxConn, "max-conn", "Maximum connections");
    cfg.Add(&name, "name", "A name");
    cfg.Add(&verbose, "verbose", "Talk more");
    cfg.Add(&ratio, "ratio", "A ratio");
    cfg.Add(&wait, "wait", "How long");
    cfg.Add(&list, "list", "Some words");
    cfg.Add(&mode, "mode", "A mode");
    cfg.Add(&pin, "pin", "A secret number");
    cfg.Add(&token, "api-token", "A secret");
    cfg.MarkSensitive({"pin", "api-token"});
  }
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm-config-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    cfg.Name = "qm-test";
    cfg.Version = "1.2.3";
    cfg.Synopsis = "a test program";
    cfg.EnvPrefix = "QM";
    // Names a file that never exists; Parse skips it, since no source has set config-file.
    cfg.ConfigFile = (dir_ / "missing-default.conf").string();
    store = new FakeStore;
    // Counts calls; after the first, the Config owns store through the returned pointer.
    cfg.newParameterStore = [this]() -> runtime::Result<std::unique_ptr<awsps::ParameterStore>> {
      ++storesMade;
      return std::unique_ptr<awsps::ParameterStore>(store);
    };
    vars.Register(cfg);
  }
  // The store is freed here only when no Config took ownership of it.
  void TearDown() override {
    if (storesMade == 0) delete store;
    fs::remove_all(dir_);
  }

  // Rewrites the file each time, so a test may give new contents under the same name.
  std::string WriteFile(const std::string& base, const std::string& text) {
    auto p = dir_ / base;
    std::ofstream(p) << text;
    return p.string();
  }

  ScopedEnv env;
  fs::path dir_;
  Config cfg;
  FakeStore* store = nullptr;
  int storesMade = 0;
  TestOptions vars;
  // References into vars, so the tests can read the registered variables by short names.
  int64_t& maxConn = vars.maxConn;
  std::string& name = vars.name;
  bool& verbose = vars.verbose;
  double& ratio = vars.ratio;
  runtime::Duration& wait = vars.wait;
  StringSlice& list = vars.list;
};

TEST_F(ConfigTest, CommandLineSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: no error
    // option -> value text, and the recorded source ("-" for none).
    std::map<std::string, std::pair<std::string, std::string>> want;
  };
  // Worked cases: "0x10" reads as 16, "-max-conn=1e6" is refused as an integer, "-name=a=b" splits
  // at the first '=', and a wait of "1h" reads back as "1h0m0s". The empty list entry in "x,,y" is
  // dropped, while "," alone is an empty list and refused.
  const Case cases[] = {
      {{"-max-conn=5"}, "", {{"max-conn", {"5", "args"}}}},
      {{"--max-conn", "6"}, "", {{"max-conn", {"6", "args"}}}},
      {{"-max-conn", "0x10", "-name=a=b"},
       "",
       {{"max-conn", {"16", "args"}}, {"name", {"a=b", "args"}}}},
      {{"-verbose"}, "", {{"verbose", {"true", "args"}}}},
      {{"--verbose=false"}, "", {{"verbose", {"false", "args"}}}},
      // A boolean takes no next argument, and nothing may follow the
      // options.
      {{"-verbose", "false", "-max-conn=3"},
       R"(unexpected argument "false" after -verbose (a boolean option takes its value as )"
       R"(-verbose=false))",
       {}},
      {{"-verbose=true", "false"}, R"(unexpected argument "false")", {}},
      {{"-max-conn=1", "rest", "-name=x"}, R"(unexpected argument "rest")", {}},
      {{"--", "-max-conn=1"}, R"(unexpected argument "-max-conn=1")", {}},
      {{"-verbose", "--"}, "", {{"verbose", {"true", "args"}}}},
      {{"-", "-max-conn=1"}, R"(unexpected argument "-")", {}},
      {{"-name", "-max-conn=2"}, "", {{"name", {"-max-conn=2", "args"}}, {"max-conn", {"0", "-"}}}},
      // Set to an empty text: no source.
      {{"-name="}, "", {{"name", {"", "-"}}}},
      {{"-ratio=2.5", "-wait=1h", "-list=x,,y", "-mode=on"},
       "",
       {{"ratio", {"2.5", "args"}},
        {"wait", {"1h0m0s", "args"}},
        {"list", {"x,y", "args"}},
        {"mode", {"on", "args"}}}},
      {{"-nope"}, "flag provided but not defined: -nope", {}},
      {{"-max-conn"}, "flag needs an argument: -max-conn", {}},
      {{"-max-conn=abc"}, R"(invalid value "abc" for flag -max-conn: parse error)", {}},
      {{"-max-conn=1e6"}, R"(invalid value "1e6" for flag -max-conn: parse error)", {}},
      {{"---max-conn=1"}, "bad flag syntax: ---max-conn=1", {}},
      {{"-=1"}, "bad flag syntax: -=1", {}},
      {{"-verbose=maybe"}, R"(invalid boolean value "maybe" for -verbose: parse error)", {}},
      {{"-mode=ON"}, R"(invalid value "ON" for flag -mode: value not allowed)", {}},
      {{"-list=,"}, R"(invalid value "," for flag -list: empty list)", {}},
      {{"-wait=5"}, R"(invalid value "5" for flag -wait: parse error)", {}},
      {{"-pin=hunter2"}, R"(invalid value "<sensitive>" for flag -pin: parse error)", {}},
  };
  // Each case gets a new Config and variables, with no configuration files and no store prefix, so
  // only the arguments decide the result.
  for (const auto& c : cases) {
    Config fresh;
    TestOptions opts;
    fresh.EnvPrefix = "QM";
    opts.Register(fresh);
    auto st = fresh.Parse(c.args);
    std::string what = ::testing::PrintToString(c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(st) << what;
      EXPECT_EQ(st.error().Text(), c.err) << what;
      // Only the leftover-argument errors carry ErrUnexpectedArgument as their cause.
      EXPECT_EQ(st.error().Is(ErrUnexpectedArgument()), c.err.starts_with("unexpected")) << what;
      continue;
    }
    ASSERT_TRUE(st) << what << ": " << st.error().Text();
    for (const auto& [opt, vs] : c.want) {
      // "-" in the table stands for no recorded source.
      EXPECT_EQ(*fresh.Lookup(opt), vs.first) << what << " " << opt;
      EXPECT_EQ(fresh.Source(opt), vs.second == "-" ? "" : vs.second) << what << " " << opt;
    }
  }
}

// Every pair of sources gives max-conn a value; the earlier one wins and is
// recorded. The api source is applied after the parse, as the agent does.
TEST_F(ConfigTest, PrecedenceOfEveryPairOfSources) {
  // The sources from strongest to weakest; both files are named in config-file, file1 first, and
  // both record "cfgfile".
  const std::vector<std::string> order = {"args", "environ", "file1", "file2", "awsps", "api"};
  const std::map<std::string, std::string> recorded = {{"args", "args"},     {"environ", "environ"},
                                                       {"file1", "cfgfile"}, {"file2", "cfgfile"},
                                                       {"awsps", "awsps"},   {"api", "api"}};
  // For each of the 15 pairs the stronger source gives 100 and the weaker 200; the option must end
  // at 100 with the stronger source recorded.
  for (size_t i = 0; i < order.size(); ++i) {
    for (size_t j = i + 1; j < order.size(); ++j) {
      ScopedEnv scope;
      Config c;
      int64_t mc = 7;
      auto* fake = new FakeStore;
      c.newParameterStore = [fake]() -> runtime::Result<std::unique_ptr<awsps::ParameterStore>> {
        return std::unique_ptr<awsps::ParameterStore>(fake);
      };
      c.EnvPrefix = "QM";
      // Both files are rewritten empty on every pass, so a value from an earlier pair cannot
      // remain.
      std::string f1 = WriteFile("p1.json", "{}");
      std::string f2 = WriteFile("p2.json", "{}");
      c.ConfigFile = f1 + "," + f2;
      c.ParameterStorePrefix = "";
      std::vector<std::string> args;
      std::map<std::string, std::string> api;
      auto give = [&](const std::string& src, int64_t v) {
        std::string text = std::to_string(v);
        if (src == "args") args = {"-max-conn=" + text};
        if (src == "environ") scope.Set("QM_MAX_CONN", text);
        // file1 gives a JSON number and file2 a JSON string, so both decodings reach the integer
        // option.
        if (src == "file1") WriteFile("p1.json", R"({"max-conn": )" + text + "}");
        if (src == "file2") WriteFile("p2.json", R"({"max-conn": ")" + text + "\"}");
        // The store answers under /ps/ only once the prefix option is given on the command line.
        if (src == "awsps") fake->pages["/ps/"] = {awsps::Page{{{"/ps/max-conn", text}}, ""}};
        if (src == "api") api["max-conn"] = text;
      };
      give(order[i], 100);
      give(order[j], 200);
      // The prefix is given only when the store is part of the pair, so no client is made
      // otherwise.
      if (order[i] == "awsps" || order[j] == "awsps") args.push_back("-parameter-store-prefix=/ps");
      std::sort(args.begin(), args.end());  // "-max..." before "-param..."
      c.Init();
      c.Add(&mc, "max-conn", "");
      ASSERT_TRUE(c.Parse(args)) << order[i] << "," << order[j];
      // The api source is applied after Parse through SetMultipleWithSource, so it only fills
      // options no other source set.
      c.SetMultipleWithSource(kSourceAPI, api);
      EXPECT_EQ(mc, 100) << order[i] << " over " << order[j];
      EXPECT_EQ(c.Source("max-conn"), recorded.at(order[i])) << order[i] << " over " << order[j];
      // The Config owns the fake once it made the client, which happens only when the prefix was
      // given; otherwise the fake is deleted here.
      if (order[i] != "awsps" && order[j] != "awsps") delete fake;
    }
  }
  // No source at all: the default, no source.
  ASSERT_TRUE(cfg.Parse(std::vector<std::string>{}));
  EXPECT_EQ(maxConn, 0);
  EXPECT_EQ(cfg.CurrentConfig().at("max-conn").Source, "");
}

TEST_F(ConfigTest, EnvironmentEntries) {
  // QM_MAX_CONN maps to max-conn; qm_name does not match the case-sensitive "QM_" prefix; QM_NAME
  // keeps the "=" in its value; QM_RATIO is refused and leaves no source; unknown names are
  // ignored; and QMX_VERBOSE has a different prefix.
  env.Set("QM_MAX_CONN", "200");
  env.Set("qm_name", "lower-prefix");
  env.Set("QM_NAME", "x=y");
  env.Set("QM_RATIO", "not-a-number");
  env.Set("QM_NO_SUCH_OPTION", "1");
  env.Set("QM_API_TOKEN", "s3cret");
  env.Set("QMX_VERBOSE", "true");
  ASSERT_TRUE(cfg.Parse(std::vector<std::string>{}));
  EXPECT_EQ(maxConn, 200);
  EXPECT_EQ(cfg.Source("max-conn"), "environ");
  EXPECT_EQ(name, "x=y");
  EXPECT_EQ(ratio, 0.5);
  EXPECT_EQ(cfg.Source("ratio"), "");
  EXPECT_FALSE(verbose);
  auto cur = cfg.CurrentConfig();
  // CurrentConfig reports the sensitive token's real value, flagged as sensitive for the reader to
  // withhold.
  EXPECT_EQ(cur.at("api-token").Value, "s3cret");
  EXPECT_TRUE(cur.at("api-token").Sensitive);
  EXPECT_EQ(cur.at("api-token").Source, "environ");
  EXPECT_FALSE(cur.at("name").Sensitive);

  Config bad;
  // The '=' in the prefix is refused before any argument, variable or file is read.
  bad.EnvPrefix = "Q=M";
  auto st = bad.Parse(std::vector<std::string>{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, ConfigurationFiles) {
  // The absent file between a and b is skipped, as config-file has no source. max-conn from the
  // command line outranks a's 300, a's name outranks b's because a is read first, b still fills
  // options a leaves unset, and the text "p,q" sets the list.
  std::string a = WriteFile("a.json", R"({"max-conn": 300, "name": "from-a", "unknown": 1,
                                          "list": "p,q", "ratio": 1e-5})");
  std::string b = WriteFile("b.json", R"({"name": "from-b", "verbose": true, "wait": "2s"})");
  cfg.ConfigFile = a + "," + (dir_ / "absent.json").string() + "," + b;
  ASSERT_TRUE(cfg.Parse(std::vector<std::string>{"-max-conn=100"}));
  EXPECT_EQ(maxConn, 100);
  EXPECT_EQ(name, "from-a");
  EXPECT_EQ(cfg.Source("name"), "cfgfile");
  EXPECT_EQ(list.items, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(ratio, 1e-5);
  EXPECT_TRUE(verbose);
  EXPECT_EQ(wait, std::chrono::seconds(2));
}

TEST_F(ConfigTest, ConfigurationFileErrors) {
  // A JSON string reaches the integer option as "8388608" and is accepted.
  std::string good = WriteFile("good.json", R"({"max-conn": "8388608"})");
  // The same value as a JSON number becomes "8.388608e+06" and is refused.
  std::string number = WriteFile("number.json", R"({"max-conn": 8388608})");
  std::string empty = WriteFile("empty.json", "");
  std::string secret = WriteFile("secret.json", R"({"pin": "hunter2"})");
  std::string syntax = WriteFile("syntax.json", R"({"api-token": hunter2})");
  std::string array = WriteFile("array.json", R"(["max-conn", 1])");
  // Past the 64-bit float range, for any option, known or not.
  std::string huge = WriteFile("huge.json", R"({"max-conn": 1e400})");
  // Named on the command line; the overflow error is the same however the file is named.
  std::string tiny = WriteFile("tiny.json", R"({"pin": -1e400})");
  // An overflow inside an array under an unknown name still fails, because decoding stops before
  // any name is looked up.
  std::string wide = WriteFile("wide.json", R"({"unknown": [1, 1e309]})");
  std::string missing = (dir_ / "missing.json").string();
  // 30000 levels of '[' are refused by the depth check before the library parses anything.
  std::string deep = WriteFile(
      "deep.json", R"({"name": )" + std::string(30000, '[') + std::string(30000, ']') + "}");
  std::string fifo = (dir_ / "fifo.json").string();
  // A FIFO with no writer: the non-blocking open returns at once, and the type check refuses it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string large = WriteFile("large.json", "");
  // One byte over the limit, refused on its stat size before any read.
  fs::resize_file(large, kMaxConfigFileSize + 1);
  std::string object = R"({"max-conn": "7"})";
  // The object padded with spaces to exactly the limit; trailing whitespace is valid JSON, so the
  // file is read and max-conn becomes 7.
  std::string atBound =
      WriteFile("bound.json", object + std::string(kMaxConfigFileSize - object.size(), ' '));
  struct Case {
    std::string how;  // "default", "args" or "env": how the file is named
    std::string file;
    std::string err;  // empty: no error
  };
  // "default" puts the file in ConfigFile with no source, while "args" and "env" record a source
  // for config-file, which makes a file that cannot be opened or read an error.
  const Case cases[] = {
      {"default", good, ""},
      {"default", missing, ""},
      {"args", missing, "open " + missing + ": No such file or directory"},
      {"env", missing, "open " + missing + ": No such file or directory"},
      {"default", number,
       "config file " + number +
           R"(: invalid value "8.388608e+06" for flag -max-conn: parse error)"},
      {"default", empty, "config file " + empty + ": unexpected end of JSON input"},
      {"default", secret,
       "config file " + secret + R"(: invalid value "<sensitive>" for flag -pin: parse error)"},
      {"default", syntax, "config file " + syntax + ": invalid JSON at byte 15"},
      {"default", array, "config file " + array + ": not a JSON object"},
      {"default", huge, "config file " + huge + ": number out of range at byte 18"},
      {"args", tiny, "config file " + tiny + ": number out of range at byte 14"},
      {"default", wide, "config file " + wide + ": number out of range at byte 21"},
      {"default", deep, "config file " + deep + ": JSON nested deeper than 64 levels"},
      // Neither blocks nor is read: not regular files, named or by default.
      {"default", fifo, "config file " + fifo + ": not a regular file"},
      {"args", "/dev/zero", "config file /dev/zero: not a regular file"},
      {"args", dir_.string(), "config file " + dir_.string() + ": not a regular file"},
      {"default", large, "config file " + large + ": larger than 4 MiB"},
      {"default", atBound, ""},
      // A regular file whose read fails (address 0 is never mapped).
      {"args", "/proc/self/mem", "read /proc/self/mem: Input/output error"},
      {"default", "/proc/self/mem", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv scope;
    Config fresh;
    int64_t mc = 0, pn = 0;
    std::string tok;
    fresh.EnvPrefix = "QM";
    fresh.ConfigFile = c.how == "default" ? c.file : "";
    fresh.Init();
    fresh.Add(&mc, "max-conn", "");
    fresh.Add(&pn, "pin", "");
    fresh.Add(&tok, "api-token", "");
    fresh.MarkSensitive({"pin", "api-token"});
    std::vector<std::string> args;
    // As two arguments, so config-file takes the next one as its value.
    if (c.how == "args") args = {"--config-file", c.file};
    if (c.how == "env") scope.Set("QM_CONFIG_FILE", c.file);
    auto st = fresh.Parse(args);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.file << ": " << st.error().Text();
      if (c.file == good) {
        EXPECT_EQ(mc, 8388608);
      }
      if (c.file == atBound) {
        EXPECT_EQ(mc, 7);
      }
      continue;
    }
    ASSERT_FALSE(st) << c.file;
    EXPECT_EQ(st.error().Text(), c.err);
    // No error text may contain the sensitive values written to the secret and syntax files.
    EXPECT_EQ(st.error().Text().find("hunter2"), std::string::npos);
  }
}

TEST_F(ConfigTest, ParameterStoreSource) {
  // The two pages of /one/ are chained by the token "1", and /two/ answers in one page.
  store->pages["/one/"] = {awsps::Page{{{"/one/max-conn", "5"}, {"/one/name", "one"}}, "1"},
                           awsps::Page{{{"/one/unknown", "x"}, {"/other/verbose", "true"}}, ""}};
  store->pages["/two/"] = {awsps::Page{{{"/two/name", "two"}, {"/two/ratio", "0.25"}}, ""}};
  cfg.ParameterStorePrefix = "/one,/two/";
  ASSERT_TRUE(cfg.Parse(std::vector<std::string>{}));
  // "/one" gained its slash, and "/two/" was used as given.
  EXPECT_EQ(store->asked, (std::vector<std::string>{"/one/#", "/one/#1", "/two/#"}));
  EXPECT_EQ(maxConn, 5);
  EXPECT_EQ(name, "one");
  EXPECT_EQ(ratio, 0.25);
  EXPECT_EQ(cfg.Source("ratio"), "awsps");
  // /one's name wins over /two's, while /two's ratio fills an option /one left unset;
  // "/one/unknown" matches no option.
  EXPECT_FALSE(verbose);  // "/other/verbose" keeps its whole name
}

TEST_F(ConfigTest, NoParameterStoreClient) {
  // Parse asks for the client only because the prefix is given below.
  cfg.newParameterStore = []() -> runtime::Result<std::unique_ptr<awsps::ParameterStore>> {
    return runtime::Fail("no region");
  };
  auto logged = std::make_shared<log::MemoryWriter>();
  // Log output goes to memory for the check below.
  log::ScopedOutput out(logged);
  auto st = cfg.Parse(std::vector<std::string>{"-parameter-store-prefix=/x"});
  ASSERT_FALSE(st);
  // The returned text is fixed; the factory's cause appears only in the log.
  EXPECT_EQ(st.error().Text(), "Failed to create ssm client");
  EXPECT_NE(logged->Text().find("parameter store: no region"), std::string::npos);
}

// Runs Parse where it may exit; gives the exit code (-1 when it returned)
// and what went to standard output.
std::pair<int, std::string> ParseExits(Config& c, const std::vector<std::string>& args) {
  // Under the handler installed here, the catch below takes the process's exit as
  // runtime::ExitCalled with its code.
  runtime::ScopedExitHandler handler;
  ::testing::internal::CaptureStdout();
  int code = -1;
  try {
    auto st = c.Parse(args);
    // Runs only when Parse returned instead of exiting.
    EXPECT_TRUE(st) << st.error().Text();
  } catch (const runtime::ExitCalled& e) {
    code = e.Code();
  }
  return {code, ::testing::internal::GetCapturedStdout()};
}

TEST_F(ConfigTest, PrintAndExitOptions) {
  {
    // version comes from the environment and is acted on before the store is read, so the factory
    // is never called.
    env.Set("QM_VERSION", "true");
    cfg.ParameterStorePrefix = "/ps";
    auto [code, out] = ParseExits(cfg, {});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "qm-test version 1.2.3\n");
    EXPECT_EQ(storesMade, 0);  // exits before the store is read
    unsetenv("QM_VERSION");
  }
  {
    // "version" from the store is too late to matter.
    Config c;
    bool v = false;
    auto* fake = new FakeStore;
    // version is checked before the store is read, so the store's "true" is applied but never
    // acted on, and Parse returns with nothing printed.
    fake->pages["/ps/"] = {awsps::Page{{{"/ps/version", "true"}, {"/ps/help", "false"}}, ""}};
    c.newParameterStore = [fake]() -> runtime::Result<std::unique_ptr<awsps::ParameterStore>> {
      return std::unique_ptr<awsps::ParameterStore>(fake);
    };
    c.Init();
    c.Add(&v, "v", "");
    auto [code, out] = ParseExits(c, {"-parameter-store-prefix=/ps"});
    EXPECT_EQ(code, -1);
    EXPECT_EQ(out, "");
  }
  {
    // The value "1" is accepted as true; help is acted on after the store and prints the usage
    // without the hidden "h".
    env.Set("QM_HELP", "1");
    Config c;
    c.Name = "p";
    c.EnvPrefix = "QM";
    c.Init();
    auto [code, out] = ParseExits(c, {});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, c.UsageText(false));
    EXPECT_EQ(out.find("-h="), std::string::npos);
  }
  {
    Config c;
    c.Name = "p";
    c.Init();
    // Both are set, and help-json is checked before help, so only the JSON is printed.
    auto [code, out] = ParseExits(c, {"-h", "-help-json"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, c.UsageJSONText(false, false));
  }
}

// A small fixed option set, for the exact layouts.
class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.Name = "qm-test";
    cfg.Version = "1.2.3";
    cfg.Synopsis = "a test <program> & more";
    cfg.ConfigFile = "/etc/a.conf";
    // Hidden before Init, including a name never registered, which only stays in the list.
    cfg.Hide({"secret-mode", "not-registered"});
    cfg.Init();
    // The head `  -head-of-thirty-chars-x="ab"` is 2 + 1 + 22 + 1 + 4 = 30 characters and fits the
    // column; one more name character wraps it.
    cfg.Add(&thirty, "head-of-thirty-chars-x", "Exactly thirty");  // a head of 30 characters
    cfg.Add(&thirtyOne, "head-of-thirty-one-char", "Thirty-one");  // and of 31
    cfg.Add(&quoted, "quoted", "Has \"quotes\"");
    cfg.Add(&token, "api-token", "The token");
    cfg.Add(&secretMode, "secret-mode", "Hidden");
    cfg.Add(&wait, "wait", "A wait");
    cfg.MarkSensitive({"api-token"});
    // Changed after registration, so the default column keeps the registration text while the
    // current column shows the new value, or kSensitiveText for the token.
    token = "value-never-shown";
    quoted = "changed";
  }
  Config cfg;
  std::string thirty = "ab";
  std::string thirtyOne = "ab";
  std::string quoted = "say \"hi\"\n";
  std::string token;
  bool secretMode = false;
  runtime::Duration wait = std::chrono::seconds(90);
};

TEST_F(UsageTest, Text) {
  // config-file's default is the ConfigFile set before Init, and quoted's default shows its quotes
  // and newline escaped by %q.
  const std::string want =
      "qm-test is a test <program> & more\n"
      "\n"
      "  -api-token=\"\"                The token\n"
      "  -config-file=\"/etc/a.conf\"   Read configuration from this array of files\n"
      "  -head-of-thirty-chars-x=\"ab\" Exactly thirty\n"
      "  -head-of-thirty-one-char=\"ab\"\n"
      "                               Thirty-one\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
      "  -quoted=\"say \\\"hi\\\"\\n\"       Has \"quotes\"\n"
      "  -version=\"false\"             Show version and exit\n"
      "  -wait=\"1m30s\"                A wait\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -api-token                   \"<sensitive>\"\n"
      "  -config-file                 \"/etc/a.conf\"\n"
      "  -head-of-thirty-chars-x      \"ab\"\n"
      "  -head-of-thirty-one-char     \"ab\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -quoted                      \"changed\"\n"
      "  -version                     \"false\"\n"
      "  -wait                        \"1m30s\"\n";
  EXPECT_EQ(cfg.UsageText(false), want);

  // With hidden names shown, "h" and secret-mode appear in both tables, and the sensitive value
  // still never does.
  std::string all = cfg.UsageText(true);
  EXPECT_NE(all.find("  -h=\"false\"                   Show this usage message\n"),
            std::string::npos);
  EXPECT_NE(all.find("  -secret-mode=\"false\"         Hidden\n"), std::string::npos);
  EXPECT_NE(all.find("  -secret-mode                 \"false\"\n"), std::string::npos);
  EXPECT_EQ(all.find("value-never-shown"), std::string::npos);
  EXPECT_EQ(cfg.VersionLine(), "qm-test version 1.2.3\n");
}

TEST_F(UsageTest, JSON) {
  // The synopsis's '<' and '&' are written as they are, the defaults are registration texts, and
  // the hidden options are left out.
  const std::string oneLine =
      R"({"name":"qm-test","version":"1.2.3","synopsis":"a test <program> & more","options":[)"
      R"({"name":"api-token","description":"The token","default":""},)"
      R"({"name":"config-file","description":"Read configuration from this array of files","default":"/etc/a.conf"},)"
      R"({"name":"head-of-thirty-chars-x","description":"Exactly thirty","default":"ab"},)"
      R"({"name":"head-of-thirty-one-char","description":"Thirty-one","default":"ab"},)"
      R"({"name":"help","description":"Show this usage message","default":"false"},)"
      R"({"name":"help-json","description":"Show this usage message as JSON","default":"false"},)"
      R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},)"
      R"({"name":"quoted","description":"Has \"quotes\"","default":"say \"hi\"\n"},)"
      R"({"name":"version","description":"Show version and exit","default":"false"},)"
      R"({"name":"wait","description":"A wait","default":"1m30s"}]})"
      "\n";
  EXPECT_EQ(cfg.UsageJSONText(false, false), oneLine);

  Config small;
  small.Name = "p";
  small.Version = "9";
  small.Init();
  bool x = false;
  small.Add(&x, "x", "X");
  // Two Hide calls add up; with every option hidden the list is empty, and the empty synopsis is
  // left out.
  small.Hide({"x", "help", "help-json", "config-file", "parameter-store-prefix"});
  small.Hide({"version"});
  EXPECT_EQ(small.UsageJSONText(false, true),
            "{\n  \"name\": \"p\",\n  \"version\": \"9\",\n  \"options\": []\n}\n");
  // Showing hidden options adds a scope member to each entry.
  std::string scoped = small.UsageJSONText(true, true);
  EXPECT_NE(scoped.find("    {\n      \"name\": \"x\",\n      \"description\": \"X\",\n"
                        "      \"default\": \"false\",\n      \"scope\": \"hidden\"\n    }"),
            std::string::npos)
      << scoped;
  // Every option's scope must be "hidden" for exactly the two hidden names and "public" for the
  // rest.
  auto doc = nlohmann::json::parse(cfg.UsageJSONText(true, false));
  for (const auto& o : doc["options"]) {
    EXPECT_EQ(o["scope"], o["name"] == "h" || o["name"] == "secret-mode" ? "hidden" : "public");
  }
}

// The parameter store's own service, as a stand-in on loopback: pages of
// two per answer, and an optional failure for one path's second page.
class StoreStandIn {
 public:
  // Per request path, the name and value of each parameter in page order.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> params;
  // A path whose pages after the first are answered with a 400 error.
  std::string failPath;
  std::string deepPath;  // answered with a page nested far too deep

  // The handler answers every request the HTTP server receives.
  StoreStandIn() {
    hs::ServerOptions o;
    o.handler = [this](const hs::Request& r, hs::Response& resp) { answer(r, resp); };
    srv_ = std::make_unique<hs::Server>(o);
  }
  runtime::Status Start() { return srv_->Start(); }
  std::string URL() const { return srv_->URL(); }
  std::vector<hs::Request> Requests() const { return srv_->Requests(); }

 private:
  // Reads Path and NextToken from the request's JSON body and answers a page of at most two
  // parameters. The token is the decimal index of the page's first entry.
  void answer(const hs::Request& r, hs::Response& resp) {
    auto body = nlohmann::json::parse(r.body);
    std::string path = body["Path"];
    size_t from = body.contains("NextToken") ? std::stoul(body["NextToken"].get<std::string>()) : 0;
    // The first page of failPath is still answered, so the reader fails midway.
    if (path == failPath && from > 0) {
      resp.status = 400;
      resp.body = R"({"__type":"com.amazonaws.ssm#ThrottlingException","message":"Rate exceeded"})";
      return;
    }
    if (path == deepPath) {
      resp.body = R"({"Parameters":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
      return;
    }
    const auto& list = params[path];
    nlohmann::json page;
    page["Parameters"] = nlohmann::json::array();
    for (size_t i = from; i < list.size() && i < from + 2; ++i) {
      page["Parameters"].push_back(
          {{"Name", list[i].first}, {"Value", list[i].second}, {"Type", "String"}});
    }
    // A token is sent only while entries remain: five entries give pages starting at 0, 2 and 4,
    // with tokens "2", "4" and none.
    if (from + 2 < list.size()) page["NextToken"] = std::to_string(from + 2);
    resp.header = {{"Content-Type", "application/x-amz-json-1.1"}};
    resp.body = page.dump();
  }
  std::unique_ptr<hs::Server> srv_;
};

TEST(ParameterStore, PagesPrefixesAndErrorsAgainstTheService) {
  StoreStandIn svc;
  // /a/ has five parameters, so three pages; /b/ has three, so two pages.
  svc.params["/a/"] = {
      {"/a/one", "a1"}, {"/a/two", "a2"}, {"/a/three", "a3"}, {"/a/four", "a4"}, {"/a/five", "a5"}};
  svc.params["/b/"] = {{"/b/one", "b1"}, {"/b/six", "b6"}, {"/b/seven", "b7"}};
  ASSERT_TRUE(svc.Start());
  awsps::ClientOptions o;
  o.region = "us-east-1";
  o.credentials = awsps::Credentials("AKIDEXAMPLE", "secret");
  o.endpoint = svc.URL();
  awsps::Client client(o);

  auto got = ReadParameterStore(client, "/a,/b/");
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.values, (std::map<std::string, std::string>{{"one", "a1"},
                                                            {"two", "a2"},
                                                            {"three", "a3"},
                                                            {"four", "a4"},
                                                            {"five", "a5"},
                                                            {"six", "b6"},
                                                            {"seven", "b7"}}));
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 5u);  // three pages of /a/, two of /b/
  for (const auto& r : reqs) {
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["Recursive"], false);
    EXPECT_EQ(body["WithDecryption"], true);
    EXPECT_EQ(r.Header("X-Amz-Target"), "AmazonSSM.GetParametersByPath");
    EXPECT_EQ(r.method, "POST");
  }
  // The third request is /a/'s last page, starting at index 4.
  EXPECT_EQ(nlohmann::json::parse(reqs[2].body)["NextToken"], "4");

  // Now /b/'s second page fails after /a/ and /b/'s first page were read.
  svc.failPath = "/b/";
  auto failed = ReadParameterStore(client, "/a,/b");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Text(),
            R"(ssm GetParametersByPath "/b/": ThrottlingException: Rate exceeded (HTTP 400))");
  EXPECT_EQ(failed.values.size(), 6u);  // all of /a/ and the first page of /b/
  EXPECT_EQ(failed.values.at("one"), "a1");

  // The depth check on the service's answer refuses the nested body with the same message as for a
  // file.
  svc.deepPath = "/c/";
  auto deep = ReadParameterStore(client, "/c");
  ASSERT_TRUE(deep.error);
  EXPECT_EQ(deep.error->Text(),
            R"(ssm GetParametersByPath "/c/": JSON nested deeper than 64 levels)");
}

TEST(ParameterStore, ParseReadsTheStoreThroughTheEnvironmentChain) {
  ScopedEnv env;
  StoreStandIn svc;
  svc.params["/qm/"] = {{"/qm/max-conn", "42"}, {"/qm/api-token", "tok"}};
  ASSERT_TRUE(svc.Start());
  // The default factory builds the client from these variables: the metadata lookup is disabled
  // and the credential files point nowhere, so only the region, keys and endpoint given here are
  // used.
  env.Set("AWS_EC2_METADATA_DISABLED", "true");
  env.Set("AWS_REGION", "eu-west-1");
  env.Set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  env.Set("AWS_SECRET_ACCESS_KEY", "secret-key-value");
  env.Set("AWS_ENDPOINT_URL_SSM", svc.URL());
  env.Set("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials");
  env.Set("AWS_CONFIG_FILE", "/nonexistent/config");
  Config c;
  c.EnvPrefix = "QM";
  int64_t mc = 0;
  std::string tok;
  c.Init();
  c.Add(&mc, "max-conn", "");
  c.Add(&tok, "api-token", "");
  // The prefix as two arguments; the client is made only because it is given.
  ASSERT_TRUE(c.Parse(std::vector<std::string>{"-parameter-store-prefix", "/qm"}));
  EXPECT_EQ(mc, 42);
  EXPECT_EQ(tok, "tok");
  EXPECT_EQ(c.Source("api-token"), "awsps");
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The signature header carries the key id and the region's scope, and no header may carry the
  // secret key.
  EXPECT_TRUE(
      reqs[0].Header("Authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"));
  EXPECT_NE(reqs[0].Header("Authorization").find("/eu-west-1/ssm/aws4_request"), std::string::npos);
  for (const auto& [k, v] : reqs[0].header)
    EXPECT_EQ(v.find("secret-key-value"), std::string::npos);
}

TEST_F(ConfigTest, SetMultipleWithSource) {
  ASSERT_TRUE(cfg.Parse(std::vector<std::string>{"-name=cli"}));
  // name was set from the command line and keeps "cli"; max-conn has no source and takes "9";
  // "bad" is refused for ratio and leaves no source; "nope" is not registered and is ignored.
  cfg.SetMultipleWithSource(kSourceAPI,
                            {{"name", "api"}, {"max-conn", "9"}, {"ratio", "bad"}, {"nope", "1"}});
  EXPECT_EQ(name, "cli");
  EXPECT_EQ(maxConn, 9);
  EXPECT_EQ(cfg.Source("max-conn"), "api");
  EXPECT_EQ(ratio, 0.5);
  EXPECT_EQ(cfg.Source("ratio"), "");
  auto cur = cfg.CurrentConfig();
  EXPECT_EQ(cur.size(), 15u);  // nine of ours and the six of the library
  EXPECT_FALSE(cur.contains("nope"));
  EXPECT_EQ(cur.at("name").Source, "args");
  EXPECT_EQ(cur.at("wait").Value, "1m30s");
  // Set reports an unknown name instead of ignoring it as SetMultipleWithSource does.
  EXPECT_EQ(cfg.Set("nope", "1").error().Text(), "no such flag -nope");
}

}  // namespace
}  // namespace qm::config
