// The 99th-percentile latency the agent program reports, held against the
// wire durations of the very events it saw: unpipelined GETs from
// redis-benchmark to a real redis-server, captured to a file, read by the
// agent as a child process. The durations come from the file alone, by
// pairing each request with the first reply on its connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/format.h"
#include "testing/agent/process.h"
#include "testing/aggsink/aggsink.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/httpserver/certs.h"
#include "testing/needs/needs.h"
#include "testing/redisserver/redisserver.h"
#include "testing/redisserver/replay/dump.h"

namespace qm::testing::agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAgent = QM_AGENT_PROGRAM;
constexpr std::string_view kCloudToken = "p99-t0ken";
constexpr int kGets = 40000;

// The verb of a RESP array request ("*2\r\n$3\r\nGET\r\n..."), upper case;
// empty when the payload does not start like one.
std::string RequestVerb(std::string_view p) {
  auto line = [&p]() -> std::string_view {
    const size_t end = p.find("\r\n");
    if (end == std::string_view::npos) return {};
    std::string_view l = p.substr(0, end);
    p.remove_prefix(end + 2);
    return l;
  };
  if (!line().starts_with('*')) return "";
  const std::string_view len = line();
  if (!len.starts_with('$')) return "";
  const size_t n = std::strtoul(std::string(len.substr(1)).c_str(), nullptr, 10);
  if (p.size() < n) return "";
  std::string verb(p.substr(0, n));
  for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return verb;
}

struct WireEvent {
  std::string verb;
  int64_t durationNs = 0;
};

// Every request and the first reply after it on its connection, in the
// order of the replies: the order in which a capture emits its events.
// Durations off the recorded range (1 us to under 1 s) count as 1 us, as
// the agent records them.
std::vector<WireEvent> WireEvents(const std::string& file, uint16_t serverPort) {
  std::vector<WireEvent> out;
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p =
      pcap_open_offline_with_tstamp_precision(file.c_str(), PCAP_TSTAMP_PRECISION_NANO, err);
  if (p == nullptr) {
    ADD_FAILURE() << err;
    return out;
  }
  if (pcap_datalink(p) != DLT_EN10MB) {
    ADD_FAILURE() << "link type " << pcap_datalink(p);
    pcap_close(p);
    return out;
  }
  struct Pending {
    int64_t at = -1;
    std::string verb;
  };
  std::map<uint16_t, Pending> byClient;
  auto be16 = [](const u_char* b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); };
  pcap_pkthdr* h = nullptr;
  const u_char* f = nullptr;
  while (pcap_next_ex(p, &h, &f) == 1) {
    // Ethernet, IPv4, TCP: the loopback capture's frames.
    if (h->caplen < 14 + 20 + 20 || be16(f + 12) != 0x0800 || f[14 + 9] != IPPROTO_TCP) continue;
    const u_char* ip = f + 14;
    const size_t ipLen = (ip[0] & 0xf) * 4u;
    const u_char* tcp = ip + ipLen;
    const size_t tcpLen = (tcp[12] >> 4) * 4u;
    const size_t total = be16(ip + 2);
    if (total < ipLen + tcpLen || 14 + total > h->caplen) continue;
    const std::string_view payload(reinterpret_cast<const char*>(tcp + tcpLen),
                                   total - ipLen - tcpLen);
    if (payload.empty()) continue;
    const int64_t at = int64_t{h->ts.tv_sec} * 1000000000 + h->ts.tv_usec;  // nanoseconds
    const uint16_t src = be16(tcp), dst = be16(tcp + 2);
    if (dst == serverPort) {
      Pending& q = byClient[src];
      if (q.at < 0) q = {at, RequestVerb(payload)};
    } else if (src == serverPort) {
      Pending& q = byClient[dst];
      if (q.at < 0) continue;
      int64_t d = at - q.at;
      if (d < 1000 || d >= 1000000000) d = 1000;
      out.push_back({std::move(q.verb), d});
      q = {};
    }
  }
  pcap_close(p);
  return out;
}

// Where `value` ranks among `durations` (ascending): the smallest and the
// largest rank it holds, over their count.
struct RankShare {
  double lo = 0, hi = 0;
};
RankShare Rank(const std::vector<int64_t>& sorted, int64_t value) {
  const double n = static_cast<double>(sorted.size());
  const auto below = std::lower_bound(sorted.begin(), sorted.end(), value) - sorted.begin();
  const auto atMost = std::upper_bound(sorted.begin(), sorted.end(), value) - sorted.begin();
  return {static_cast<double>(below + 1) / n, static_cast<double>(atMost) / n};
}

struct Second {
  double gets = 0;
  double p99us = 0;
};

TEST(AgentLatencyTest, BusiestSecondReportsTheRankOfItsP99) {
  QM_NEED(::access(kAgent, X_OK) == 0 ? "" : std::string(kAgent) + " was not built");
  QM_NEED_REDIS();
  QM_NEED_CAPTURE();
  std::string dir = (std::filesystem::temp_directory_path() / "qm-p99-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  redisserver::RedisServer server;
  ASSERT_TRUE(server.Start());
  const std::string file = dir + "/gets.pcap";
  {
    redisserver::replay::LiveDump dump;
    ASSERT_TRUE(dump.Start(file, redisserver::replay::ServerFilter("127.0.0.1", server.Port())));
    redisserver::BenchmarkOptions b;
    b.requests = kGets;
    b.clients = 4;
    b.tests = "get";
    auto out = redisserver::RunBenchmark(server.Port(), b);
    ASSERT_TRUE(out) << out.error().Text();
    ASSERT_EQ(dump.Stop(), 0u) << "the capture file misses frames";
  }
  std::vector<int64_t> gets;
  for (const WireEvent& e : WireEvents(file, server.Port())) {
    if (e.verb == "GET") gets.push_back(e.durationNs);
  }
  ASSERT_EQ(gets.size(), size_t{kGets});

  fakecloud::FakeCloud cloud({.token = std::string(kCloudToken)});
  ASSERT_TRUE(cloud.Start());
  auto ca = httpserver::WriteTempFile("p99-cloud-ca.pem", cloud.CACertPEM());
  ASSERT_TRUE(ca);
  auto sink = aggsink::Sink::ListenUDP();
  ASSERT_TRUE(sink) << sink.error().Text();
  std::filesystem::create_directories(dir + "/pipe");
  Launch l;
  l.program = kAgent;
  l.args = {"--api-token=" + std::string(kCloudToken), "--api-uri=" + cloud.BaseURL(),
            "--host-id=9", "--binding=" + server.Addr(), "--log-type=stderr",
            "--lock-dir=" + dir + "/lock", "--run-dir=" + dir + "/run",
            "--query-log=" + dir + "/queries.csv",
            // Batches carry each value's second.
            "--aggr-uri=" + (*sink)->Address(), "--aggr-bin-proto",
            // One capture task: the events reach the metrics in the file's
            // order of replies, so the seconds split the wire events as they
            // split the agent's.
            "--capture-mode=sync", "--dump-file=" + file};
  l.env = {{"SSL_CERT_FILE", *ca}, {"__QM_PIPE_DIR", dir + "/pipe"}};
  l.output = dir + "/agent.log";
  Process agent;
  ASSERT_TRUE(agent.Start(l));
  // The datagrams wait in the socket's buffer: a few seconds of points.
  ASSERT_EQ(agent.Wait(90s), 0) << agent.Output();
  std::map<uint32_t, Second> seconds;
  for (const aggsink::Datagram& d : (*sink)->Drain(300ms)) {
    ASSERT_NE(d.form, aggsink::Form::kMalformed) << d.error;
    for (const aggsink::Record& r : d.records) {
      if (r.name == "host.verbs.get.tput") seconds[r.ts].gets += r.value;
      if (r.name == "host.verbs.get.p99_latency_us") seconds[r.ts].p99us = r.value;
    }
  }

  // Each second's GETs are the next ones of the file; the busiest second
  // holds thousands, where a p99 at the maximum would show.
  double offset = 0, total = 0;
  uint32_t busiest = 0;
  for (const auto& [ts, s] : seconds) {
    total += s.gets;
    if (busiest == 0 || s.gets > seconds[busiest].gets) busiest = ts;
  }
  ASSERT_EQ(total, double{kGets});
  std::string shares;
  RankShare busiestRank;
  for (const auto& [ts, s] : seconds) {
    std::vector<int64_t> own(gets.begin() + static_cast<ptrdiff_t>(offset),
                             gets.begin() + static_cast<ptrdiff_t>(offset + s.gets));
    offset += s.gets;
    std::sort(own.begin(), own.end());
    const RankShare r = Rank(own, std::llround(s.p99us * 1000));
    const auto nearest = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(own.size())));
    shares += runtime::Format(" %d GETs: p99 %v us (nearest rank %v us), rank %.4f..%.4f;",
                              own.size(), s.p99us, own[nearest - 1] / 1000, r.lo, r.hi);
    if (ts == busiest) busiestRank = r;
  }
  RecordProperty("p99_ranks", shares);
  ASSERT_GE(seconds[busiest].gets, 5000) << shares;
  EXPECT_LE(busiestRank.lo, busiestRank.hi) << "not one of the wire durations:" << shares;
  EXPECT_LE(busiestRank.lo, 0.995) << shares;
  EXPECT_GE(busiestRank.hi, 0.985) << shares;
  std::printf("p99 by second:%s\n", shares.c_str());
}

}  // namespace
}  // namespace qm::testing::agent
