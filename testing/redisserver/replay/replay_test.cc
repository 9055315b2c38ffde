/*
 * Exercises the replay harness end to end. It writes small capture files of scripted TCP
 * conversations, runs Replay over them in each capture mode and checks the Summary. The checks
 * cover counts, per-digest stats and durations, the JSON and table renderings, binary-safe output,
 * fault reporting, bind resolution and IPv6. Each file-based test builds its capture at a temp
 * path, calls Start and then Wait once, and removes the file afterwards; the pure helpers
 * Percentile and ResolveBinds are checked by tables of cases.
 */
#include "testing/redisserver/replay/replay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/ident/ident.h"
#include "testing/frames/frames.h"

namespace qm::testing::redisserver::replay {
namespace {

using namespace std::chrono_literals;
using frames::Conversation;

TEST(PercentileTest, NearestRank) {
  struct Case {
    std::vector<int64_t> sorted;
    double p;
    int64_t want;
  };
  // Nearest rank is the element at rank ceil(p/100 × n): for {1, 2}, p 50 gives rank 1 (value 1)
  // while p 51 gives ceil(1.02) = 2 (value 2), and a tiny p such as 0.001 still rounds up to rank
  // 1.
  const std::vector<Case> cases = {
      {{}, 50, 0},
      {{7}, 50, 7},
      {{7}, 99, 7},
      {{1, 2}, 50, 1},
      {{1, 2}, 51, 2},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 50, 5},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 99, 10},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 100, 10},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.001, 1},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Percentile(k.sorted, k.p), k.want) << k.p << " of " << k.sorted.size();
  }
  std::vector<int64_t> hundred;
  for (int64_t i = 1; i <= 100; ++i) hundred.push_back(i);
  // With 1..100, rank ceil(0.99 × 100) = 99 picks exactly 99, so an off-by-one in the rank would
  // show here.
  EXPECT_EQ(Percentile(hundred, 99), 99);
}

// Encodes a command as a RESP array of bulk strings, e.g. {"GET", "k"} gives
// *2\r\n$3\r\nGET\r\n$1\r\nk\r\n, the form a client sends to the server.
std::string Cmd(std::initializer_list<std::string_view> words) {
  std::string s = "*" + std::to_string(words.size()) + "\r\n";
  for (std::string_view w : words) {
    s += "$" + std::to_string(w.size()) + "\r\n";
    s.append(w);
    s += "\r\n";
  }
  return s;
}

// The process id in the name keeps concurrent test processes from writing the same temp file.
std::string TempPcap(std::string_view name) {
  return (std::filesystem::temp_directory_path() /
          ("qm-replay-" + std::string(name) + "-" + std::to_string(::getpid()) + ".pcap"))
      .string();
}

// A capture file of two clients of 127.0.0.1:6379, a stray client of
// another server, and one frame cut short.
class FileReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = TempPcap("main");
    frames::ConversationOptions o2;
    // Starting b 500 ms later places all of its segments after a's start in the merged file.
    o2.start += 500ms;
    Conversation a({"127.0.0.1", 40001}, {"127.0.0.1", 6379});
    Conversation b({"127.0.0.1", 40002}, {"127.0.0.1", 6379}, o2);
    Conversation other({"127.0.0.1", 40003}, {"127.0.0.1", 7000});
    a.Handshake()
        .Request(Cmd({"SET", "user:1", "alice"}))
        .Wait(3ms)
        .Reply("+OK\r\n")
        .Request(Cmd({"ZPOPMIN", "z"}))
        .Reply("*0\r\n")
        .Close();
    b.Handshake()
        .Request(Cmd({"GET", "user:1"}) + Cmd({"GET", "user:2"}))
        .Reply("$5\r\nalice\r\n$-1\r\n")
        .Close();
    other.Handshake().Request(Cmd({"GET", "x"})).Reply("$-1\r\n").Close();

    auto w = frames::PcapWriter::Open(path_, proto::pcap::pkt::kLinkEthernet);
    ASSERT_TRUE(w) << w.error().Text();
    for (const Conversation* c : {&a, &b, &other}) {
      for (const auto& s : c->Segments()) (*w)->Write(s);
    }
    // Frames handed to the decoder: every segment of a and b, plus the one truncated frame written
    // below, but none of other's.
    wanted_ = a.Segments().size() + b.Segments().size() + 1;
    // The ports are there, the TCP header is not.
    const auto& cut = a.Segments()[3];
    (*w)->Write(cut.frame, 40, static_cast<uint32_t>(cut.frame.size()), cut.time);
    (*w)->Close();
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // Starts a replay of path_ and waits for its Summary; a failed Start records a test failure and
  // returns an empty Summary so the caller's checks still run.
  Summary Run(CapSyncMode mode, int maxConn = 8000) {
    Options o;
    o.file = path_;
    o.device = "";
    o.binding = "127.0.0.1:6379";
    o.mode = mode;
    o.maxConn = maxConn;
    auto r = Replay::Start(o);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    return (*r)->Wait();
  }

  std::string path_;
  uint64_t wanted_ = 0;
};

TEST_F(FileReplayTest, CountsWhatTheSnifferReports) {
  for (CapSyncMode mode : {proto::tcp::sniffer::CapSync, proto::tcp::sniffer::CapAsync,
                           proto::tcp::sniffer::CapAuto}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const Summary s = Run(mode);
    EXPECT_TRUE(s.statsKnown);
    EXPECT_EQ(s.frames, wanted_);
    // Only the truncated frame fails to decode, so there is exactly one status name, with a count
    // of 1.
    ASSERT_EQ(s.decodeErrors.size(), 1u);
    EXPECT_EQ(s.decodeErrors.begin()->second, 1u);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(s.opened, 2u);
    EXPECT_EQ(s.closed, 2u);
    // Three events: the SET and the two pipelined GETs. ZPOPMIN yields none, which the table test
    // below shows as a command the handler does not know.
    EXPECT_EQ(s.events, 3u);
    const std::map<std::string, uint64_t> verbs = {{"get", 2}, {"set", 1}};
    EXPECT_EQ(s.verbs, verbs);
    EXPECT_GE(s.seconds, 0.0);

    ASSERT_EQ(s.queries.size(), 2u);
    // Both GETs fold into the digest "get user:?", keyed by its IDFromString; the text kept is the
    // first event's.
    const QueryStats& get = s.queries.at(core::ident::IDFromString("get user:?"));
    EXPECT_EQ(get.verb, "get");
    EXPECT_EQ(get.text, "GET user:1");
    EXPECT_EQ(get.durationsNs, (std::vector<int64_t>{1000000, 1000000}));
    const QueryStats& set = s.queries.at(core::ident::IDFromString("set user:? ?"));
    // The 3 ms Wait between SET and its reply shows in its 4 ms duration, against 1 ms for each
    // GET.
    EXPECT_EQ(set.durationsNs, (std::vector<int64_t>{4000000}));
  }
}

// A run that a fault or a failed read ended says so, with what it counted
// before; a whole file says nothing.
TEST_F(FileReplayTest, RunEndedByAFaultIsReported) {
  EXPECT_EQ(Run(proto::tcp::sniffer::CapSync).fault, "");

  // A max-conn the sniffer refuses still lets Start succeed; the fault comes back in the Summary
  // with nothing counted.
  const Summary tooMany = Run(proto::tcp::sniffer::CapSync, 2147483647);
  EXPECT_TRUE(tooMany.fault.starts_with("max-conn 2147483647 is too large")) << tooMany.fault;
  EXPECT_EQ(tooMany.events, 0u);

  {
    std::ofstream f(path_, std::ios::binary | std::ios::app);
    // Appends one more record header whose captured and original lengths are 0x7ffffff0, with no
    // data after it, so reading fails at the file's end; the fault must name that length in
    // decimal.
    const uint32_t header[4] = {1700000000, 0, 0x7ffffff0, 0x7ffffff0};
    f.write(reinterpret_cast<const char*>(header), sizeof header);
  }
  const Summary corrupt = Run(proto::tcp::sniffer::CapSync);
  EXPECT_NE(corrupt.fault.find("2147483632"), std::string::npos) << corrupt.fault;
  // The three events read before the bad record are still reported.
  EXPECT_EQ(corrupt.events, 3u);
}

TEST_F(FileReplayTest, JsonAndTable) {
  const Summary s = Run(proto::tcp::sniffer::CapSync);
  const nlohmann::ordered_json j = ToJson(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // ToJson's key order is fixed, so comparing the whole list checks both the names and their
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"frames", "decode_errors", "dropped",
                                            "connections_opened", "connections_closed", "events",
                                            "seconds", "frames_per_second", "events_per_second",
                                            "verbs", "queries"}));
  EXPECT_EQ(j["frames"], wanted_);
  EXPECT_EQ(j["verbs"]["get"], 2);
  ASSERT_EQ(j["queries"].size(), 2u);
  const auto& first = j["queries"][0];  // the most frequent
  EXPECT_EQ(first["id"], runtime::Format("%016x", core::ident::IDFromString("get user:?")));
  EXPECT_EQ(first["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(first["verb"], "get");
  EXPECT_EQ(first["digest"], "get user:?");
  EXPECT_EQ(first["count"], 2);
  EXPECT_EQ(first["text"], "GET user:1");
  // Durations are kept in nanoseconds and shown in microseconds: 1000000 ns is 1000.0 us, and the
  // SET query, second in order, has a max of 4000.0.
  EXPECT_EQ(first["p50_us"], 1000.0);
  EXPECT_EQ(first["p99_us"], 1000.0);
  EXPECT_EQ(first["max_us"], 1000.0);
  EXPECT_EQ(j["queries"][1]["max_us"], 4000.0);

  const CommandCalls server = {{"get", 2}, {"set", 1}, {"zpopmin", 1}};
  const std::string t = Table(s, &server, 1);
  // Columns are verb, events, then the server's calls; zpopmin had one server call but no events
  // and is flagged as not a known command.
  EXPECT_NE(t.find("get                         2            2\n"), std::string::npos) << t;
  EXPECT_NE(t.find("zpopmin                     0            1  (not a known command)\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("get user:?"), std::string::npos) << t;
  EXPECT_EQ(t.find("set user:? ?"), std::string::npos) << "only the top 1: " << t;
}

// Values are bytes: a binary argument reaches the JSON output as U+FFFD and
// does not cost the rest of the capture.
TEST(ReplayJsonTest, BinaryArgumentsDoNotFailTheOutput) {
  const std::string path = TempPcap("bin");
  Conversation c({"127.0.0.1", 40001}, {"127.0.0.1", 6379});
  c.Handshake()
      .Request(Cmd({"SET", "k", "\xff\xfe"}))
      .Reply("+OK\r\n")
      .Request(Cmd({"GET", "k"}))
      .Reply("$2\r\n\xff\xfe\r\n")
      .Close();
  ASSERT_TRUE(frames::WritePcap(path, c));
  Options o;
  o.file = path;
  o.device = "";
  o.mode = proto::tcp::sniffer::CapSync;
  auto r = Replay::Start(o);
  ASSERT_TRUE(r) << r.error().Text();
  const Summary s = (*r)->Wait();
  std::filesystem::remove(path);
  // Both commands are counted despite the non-UTF-8 value bytes.
  EXPECT_EQ(s.events, 2u);

  std::string text;
  ASSERT_NO_THROW(text = DumpJson(ToJson(s)));
  const auto back = nlohmann::ordered_json::parse(text);
  std::vector<std::string> texts;
  for (const auto& q : back["queries"]) texts.push_back(q["text"]);
  std::sort(texts.begin(), texts.end());
  // Each of the two invalid bytes in the SET's text comes back as its own U+FFFD, which UTF-8
  // encodes as three bytes.
  EXPECT_EQ(texts, (std::vector<std::string>{"GET k", "SET k \xef\xbf\xbd\xef\xbf\xbd"}));
  // The table must cope with the same bytes and with no server counts.
  EXPECT_NO_THROW(Table(s, nullptr, 10));
}

TEST(ResolveBindsTest, IPv6FollowsTheAgentsRule) {
  struct Case {
    std::string binding, choice;
    std::string binds;  // empty: refused
    bool ipv6;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:6379", "auto", "127.0.0.1:6379", false},
      {"[::1]:6379", "auto", "[::1]:6379", true},
      {"127.0.0.1:6379,[::1]:6379", "auto", "127.0.0.1:6379,[::1]:6379", true},
      {"[::1]:6379", "false", "[::1]:6379", false},
      {"127.0.0.1:6379", "true", "127.0.0.1:6379", true},
      {"127.0.0.1:6379", "maybe", "", false},
      {"not a bind", "auto", "", false},
      {"ns1@(127.0.0.1:6379)", "auto", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binding + " " + c.choice);
    auto got = ResolveBinds(c.binding, c.choice);
    if (c.binds.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->binds, c.binds);
    EXPECT_EQ(got->ipv6, c.ipv6);
  }
}

// A capture of a server on ::1 and one on 127.0.0.1: with an IPv6 bind the
// switch comes on by itself, as in the agent, and both families are read.
TEST(ReplayIPv6Test, IPv6BindReadsAnIPv6Capture) {
  const std::string path = TempPcap("v6");
  frames::ConversationOptions later;
  later.start += 100ms;
  Conversation v6({"::1", 40001}, {"::1", 6379});
  Conversation v4({"127.0.0.1", 40002}, {"127.0.0.1", 6379}, later);
  v6.Handshake()
      .Request(Cmd({"SET", "k", "v"}))
      .Reply("+OK\r\n")
      .Request(Cmd({"GET", "k"}))
      .Reply("$1\r\nv\r\n")
      .Close();
  v4.Handshake().Request(Cmd({"GET", "k"})).Reply("$1\r\nv\r\n").Close();
  {
    auto w = frames::PcapWriter::Open(path, proto::pcap::pkt::kLinkEthernet);
    ASSERT_TRUE(w) << w.error().Text();
    for (const Conversation* c : {&v6, &v4}) {
      for (const auto& seg : c->Segments()) (*w)->Write(seg);
    }
  }
  struct Case {
    std::string binding, choice;
    uint64_t frames, events, opened;
    std::string refusal;  // when Start must fail
  };
  const uint64_t n6 = v6.Segments().size();
  const uint64_t n4 = v4.Segments().size();
  // Only segments of the families the binds cover are counted: the IPv6-only bind sees n6, both
  // binds see n6 + n4, and the IPv4 bind sees n4. A forced "false" with only an IPv6 bind makes
  // Start fail at sniffer setup.
  const std::vector<Case> cases = {
      {"[::1]:6379", "auto", n6, 2, 1, ""},
      {"127.0.0.1:6379,[::1]:6379", "auto", n6 + n4, 3, 2, ""},
      {"127.0.0.1:6379", "auto", n4, 1, 1, ""},
      {"[::1]:6379", "false", 0, 0, 0, "sniffer.setup error: QMtestDEV()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binding + " " + c.choice);
    Options o;
    o.file = path;
    o.device = "";
    o.binding = c.binding;
    o.supportIPv6 = c.choice;
    o.mode = proto::tcp::sniffer::CapSync;
    auto r = Replay::Start(o);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.refusal), std::string::npos) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    const Summary s = (*r)->Wait();
    EXPECT_TRUE(s.statsKnown);
    EXPECT_EQ(s.frames, c.frames);
    EXPECT_TRUE(s.decodeErrors.empty());
    EXPECT_EQ(s.events, c.events);
    EXPECT_EQ(s.opened, c.opened);
    EXPECT_EQ(s.closed, c.opened);
  }
  std::filesystem::remove(path);
}

TEST(ReplayStartTest, RefusesBadSources) {
  // Exactly one of file and device must be given; both, neither, and a file that cannot be opened
  // are each refused at Start.
  Options both;
  both.file = "x.pcap";
  both.device = "lo";
  EXPECT_FALSE(Replay::Start(both));
  Options none;
  none.device = "";
  EXPECT_FALSE(Replay::Start(none));
  Options missing;
  missing.file = "/nonexistent/qm-replay.pcap";
  missing.device = "";
  EXPECT_FALSE(Replay::Start(missing));
}

}  // namespace
}  // namespace qm::testing::redisserver::replay
