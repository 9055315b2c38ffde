// Frames decoded per second from a capture file in memory (tmpfs): the
// handle's allocation-free loop against a bare pcap_next_ex loop over the same
// file, which is the floor any decoder on libpcap can reach.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "proto/pcap/pcap.h"
#include "testing/frames/frames.h"

namespace {

namespace fr = qm::testing::frames;
namespace pk = qm::proto::pcap::pkt;

// Each conversation runs on its own client port, 30000 + i, so 500 conversations use ports 30000
// to 30499, which fits a uint16_t. Each has a handshake, eight request/reply/ack rounds and a
// close.
constexpr int kConversations = 500;

// The function-local static builds the file once per process, on the first call. Each benchmark
// calls this before its timed loop, so writing the file is never timed.
const std::string& CaptureFile() {
  static const std::string path = [] {
    // /dev/shm is chosen where it exists, so reads come from memory. The pid in the name keeps
    // runs that overlap from sharing a file.
    std::string dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string p = dir + "/qm_bench_pcap_" + std::to_string(getpid()) + ".pcap";
    auto w = fr::PcapWriter::Open(p, pk::kLinkEthernet);
    if (!w) {
      std::fprintf(stderr, "cannot write %s: %s\n", p.c_str(), w.error().what());
      std::exit(1);
    }
    // Redis-like traffic: small requests, replies of mixed size.
    const std::string big(1400, 'v');
    for (int i = 0; i < kConversations; ++i) {
      fr::Conversation c({"127.0.0.1", static_cast<uint16_t>(30000 + i)}, {"127.0.0.1", 6379});
      c.Handshake();
      for (int j = 0; j < 8; ++j) {
        c.Request("*2\r\n$3\r\nGET\r\n$8\r\nkey:" + std::to_string(1000 + j) + "\r\n");
        // j % 4 == 0 holds for j = 0 and 4. So two of the eight replies in each conversation carry
        // the 1400-byte value, and the other six carry the five-byte one.
        c.Reply(j % 4 == 0 ? "$1400\r\n" + big + "\r\n" : "$5\r\nvalue\r\n", 1448);
        c.Ack(fr::Side::kClient);
      }
      c.Close();
      // Segments are written only after Close, one conversation at a time. So the file holds
      // conversations one after another, never interleaved.
      for (const auto& s : c.Segments()) (*w)->Write(s);
    }
    (*w)->Close();
    std::atexit([] { std::remove(CaptureFile().c_str()); });
    return p;
  }();
  return path;
}

// The file is opened afresh in each iteration. frames and bytes add up across all iterations, so
// SetItemsProcessed reports frames per second over the whole run.
void BM_PcapNextExFloor(benchmark::State& state) {
  const std::string& path = CaptureFile();
  int64_t frames = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p, &h, &d) == 1) {
      ++frames;
      bytes += h->caplen;
      benchmark::DoNotOptimize(d);
    }
    pcap_close(p);
  }
  // Keeping the byte sum live stops the compiler from dropping the reads of each header.
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_PcapNextExFloor)->Unit(benchmark::kMillisecond);

// Like the floor, this reopens the file in each iteration, so both figures include the cost of
// opening it. The payload sizes are summed and kept live so the decode cannot be optimized away.
void BM_LoopWithCallbackAllocless(benchmark::State& state) {
  const std::string& path = CaptureFile();
  int64_t frames = 0;
  uint64_t payload = 0;
  for (auto _ : state) {
    auto h = qm::proto::pcap::Pcap::OpenOffline(path);
    (*h)->LoopWithCallbackAllocless(0, [&](pk::TcpPacket& p) {
      ++frames;
      payload += p.Payload.size();
      return false;
    });
  }
  benchmark::DoNotOptimize(payload);
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_LoopWithCallbackAllocless)->Unit(benchmark::kMillisecond);

// The decoder alone over frames already in memory.
void BM_NewPacketAllocless(benchmark::State& state) {
  // The frames of one short conversation are built once, before timing. Each iteration then
  // decodes all of them into the single reused packet p.
  fr::Conversation c({"127.0.0.1", 30000}, {"127.0.0.1", 6379});
  c.Handshake().Request("*1\r\n$4\r\nPING\r\n").Reply("+PONG\r\n").Close();
  std::vector<std::pair<pcap_pkthdr, fr::Bytes>> frames;
  for (const auto& s : c.Segments()) frames.emplace_back(s.Header(), s.frame);
  pk::TcpPacket p;
  int64_t n = 0;
  for (auto _ : state) {
    for (const auto& [h, f] : frames) {
      benchmark::DoNotOptimize(pk::NewPacketAllocless(h, f.data(), pk::kLinkEthernet, p));
      ++n;
    }
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_NewPacketAllocless);

// Prints the usual table, then the ratio of the handle's loop to the floor.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // items_per_second is recorded under each benchmark's name before the table is printed. If a
  // name is reported more than once, its last value is kept.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // operator[] yields 0 for a benchmark that did not run, for instance one left out by a filter.
    // The check below then skips the ratio line.
    double floor = rates_["BM_PcapNextExFloor"];
    double ours = rates_["BM_LoopWithCallbackAllocless"];
    if (floor > 0 && ours > 0) {
      // For example, a floor of 2,000,000 frames/s and a loop of 1,500,000 frames/s print a ratio
      // of 0.750.
      std::printf("frames/s: floor (pcap_next_ex) %.0f, decoding loop %.0f, ratio %.3f\n", floor,
                  ours, ours / floor);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

// main is written out instead of using BENCHMARK_MAIN so that RatioReporter replaces the default
// console reporter. Unrecognized flags end the run with status 1.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
