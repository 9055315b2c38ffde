// Cost of the reassembly's hot paths on the capture task: a request and a
// reply that the handler completes at the head of their buffers (no copy
// expected), a request in two segments (one copy of the segment that stays
// buffered), and line reads across segments. Allocations per exchange are
// counted through the global operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bench/alloc_count.h"
#include "proto/tcp/sniffer/reassembly/reassembly.h"

namespace {

using namespace qm::proto::tcp::sniffer;

// Takes every byte offered once the data ends a line, as a decoder that
// found only complete messages.
class Consumer : public TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnConninfo(const qm::common::MetricAgentData&) override {}
  void OnReset() override {}
  DecoderResponse OnRequest(PacketTime, TcpReader* r) override {
    if (r == nullptr) return DecoderDone;
    // Complete when the readable data ends a line; reading it all as one
    // view copies only when it spans segments.
    auto all = r->ReadView(r->RemainingBytes());
    if (!all || !all->ends_with("\r\n")) return DecoderNeedMore;
    r->Clear();
    return DecoderDone;
  }
  DecoderResponse OnResponse(PacketTime, TcpReader*) override { return DecoderDone; }
};

TcpPacket Segment(bool request, uint32_t seq, uint32_t ack, std::string_view payload) {
  TcpPacket p;
  p.IsIPv4 = true;
  p.IsRequest = request;
  p.Seq = seq;
  p.AckSeq = ack;
  p.Flags = qm::proto::pcap::pkt::kFlagACK | qm::proto::pcap::pkt::kFlagPSH;
  p.Payload = payload;  // a view, as the capture's record holds
  return p;
}

// One GET and its reply per iteration, the request cut into range(0)
// segments: 1 is the common case, read straight from the capture's record.
void BM_Exchange(benchmark::State& state) {
  const std::string req = "*2\r\n$3\r\nGET\r\n$3\r\nkey\r\n";
  const std::string rep = "$5\r\nvalue\r\n";
  const size_t pieces = static_cast<size_t>(state.range(0));
  std::vector<std::string_view> parts;
  for (size_t i = 0, step = req.size() / pieces; i < pieces; ++i) {
    parts.push_back(
        std::string_view(req).substr(i * step, i + 1 == pieces ? std::string::npos : step));
  }
  tcpConnection conn(1, std::make_unique<Consumer>());
  uint32_t cseq = 1000;
  uint32_t sseq = 5000;
  const uint64_t before = qm::bench::Allocations();
  for (auto _ : state) {
    for (std::string_view part : parts) {
      conn.pushPacket(Segment(true, cseq, sseq, part));
      cseq += part.size();
    }
    conn.pushPacket(Segment(false, sseq, cseq, rep));
    sseq += rep.size();
  }
  state.counters["allocs/exchange"] =
      benchmark::Counter(static_cast<double>(qm::bench::Allocations() - before) /
                         static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * (req.size() + rep.size()));
}
BENCHMARK(BM_Exchange)->Arg(1)->Arg(2)->Arg(4);

void BM_LinesAcrossSegments(benchmark::State& state) {
  const int segments = static_cast<int>(state.range(0));
  tcpStream s;
  uint32_t seq = 1;
  for (int i = 0; i < segments; ++i) {
    TcpPacket p = Segment(true, seq, 9, "abcdefghijklmnopqrstuvwxyz0123\r\n");
    seq += p.Payload.size();
    s.packets.push_back(p.Clone());
  }
  for (auto _ : state) {
    TcpReader r(s);
    while (r.ReadMultiBytesStripped("\r\n")) {
    }
    benchmark::DoNotOptimize(r.Position());
  }
  state.SetBytesProcessed(state.iterations() * segments * 32);
}
BENCHMARK(BM_LinesAcrossSegments)->Arg(4)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
