// Cost per frame in the sniffer: the capture task's whole path from a
// decoded frame to its connection's handler (table lookup, idle order,
// byte totals, reassembly), with a handler that does nothing. The frames
// sit in memory and are decoded into one reused record as the capture
// handle does, so file reading is left out; BM_DecodeOnly is that loop
// alone, the floor the sniffer adds its cost to.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/frame_source.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/error.h"
#include "testing/frames/frames.h"
#include "xnet/addr/ip.h"

namespace {

namespace fr = qm::testing::frames;
namespace pk = qm::proto::pcap::pkt;
namespace sn = qm::proto::tcp::sniffer;

// Redis-like traffic of many connections at once: each sends GETs and
// SETs, the server answers, the client acknowledges, as frames of a
// capture interleaved across the connections.
struct Traffic {
  // The frames back to back in one buffer, as a capture ring holds them,
  // so the loop reads memory in order whatever the heap did.
  std::vector<uint8_t> bytes;
  std::vector<size_t> offsets;
  std::vector<pcap_pkthdr> headers;

  size_t size() const { return offsets.size(); }

  Traffic(int connections, int exchanges) {
    std::vector<fr::Conversation> convs;
    convs.reserve(connections);
    for (int i = 0; i < connections; ++i) {
      // Clients spread over addresses and ports, as many hosts connect.
      const std::string client =
          "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      auto& c = convs.emplace_back(
          fr::Conversation::End{client, static_cast<uint16_t>(20000 + i % 30000)},
          fr::Conversation::End{"127.0.0.1", 6379});
      c.Handshake();
      for (int j = 0; j < exchanges; ++j) {
        if (j % 2 == 0) {
          c.Request("*2\r\n$3\r\nGET\r\n$10\r\nkey:" + std::to_string(100000 + j) + "\r\n");
          c.Reply("$3\r\nxyz\r\n");
        } else {
          c.Request("*3\r\n$3\r\nSET\r\n$10\r\nkey:" + std::to_string(100000 + j) +
                    "\r\n$3\r\nxyz\r\n");
          c.Reply("+OK\r\n");
        }
        c.Ack(fr::Side::kClient);
      }
      c.Close();
    }
    // Round robin over the connections, one segment each in turn.
    for (size_t k = 0;; ++k) {
      bool any = false;
      for (auto& c : convs) {
        if (k < c.Segments().size()) {
          const fr::Segment& seg = c.Segments()[k];
          offsets.push_back(bytes.size());
          bytes.insert(bytes.end(), seg.frame.begin(), seg.frame.end());
          headers.push_back(seg.Header());
          any = true;
        }
      }
      if (!any) break;
    }
  }
};

// 500 connections of 40 exchanges (63 500 frames), or 8000 of 4 (136 000
// frames), where the table no longer sits in the cache.
const Traffic& TheTraffic(int connections) {
  static const Traffic few(500, 40);
  if (connections <= 500) return few;
  static const Traffic many(8000, 4);
  return many;
}

// The capture handle's loop over frames in memory.
class MemorySource final : public qm::bench::FrameSource {
 public:
  explicit MemorySource(const Traffic& t) : t_(t) {}
  qm::runtime::Status LoopWithCallbackAllocless(int,
                                                qm::proto::pcap::Pcap::Callback callback) override {
    for (size_t i = 0; i < t_.size(); ++i) {
      if (pk::NewPacketAllocless(t_.headers[i], t_.bytes.data() + t_.offsets[i], pk::kLinkEthernet,
                                 record_) != pk::PktDecodeStatus::kOk) {
        continue;
      }
      if (callback(record_)) break;
    }
    return {};
  }

 private:
  const Traffic& t_;
  pk::TcpPacket record_;
};

// Takes whatever it is shown.
class Nothing final : public sn::TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnConninfo(const qm::common::MetricAgentData&) override {}
  sn::DecoderResponse OnRequest(pk::PacketTime, sn::TcpReader*) override { return sn::DecoderDone; }
  void OnReset() override {}
  sn::DecoderResponse OnResponse(pk::PacketTime, sn::TcpReader*) override {
    return sn::DecoderDone;
  }
};

void BM_DecodeOnly(benchmark::State& state) {
  const Traffic& t = TheTraffic(500);
  MemorySource src(t);
  uint64_t payload = 0;
  for (auto _ : state) {
    (void)src.LoopWithCallbackAllocless(0, [&](pk::TcpPacket& p) {
      payload += p.Payload.size();
      return false;
    });
  }
  benchmark::DoNotOptimize(payload);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

// One whole capture per iteration: every connection opens, exchanges and
// closes. range(0) is the capture mode, range(1) the connections.
void BM_Sniffer(benchmark::State& state) {
  const Traffic& t = TheTraffic(static_cast<int>(state.range(1)));
  const auto mode = static_cast<sn::CapSyncMode>(state.range(0));
  state.SetLabel(std::string(sn::CapSyncModeName(mode)));
  const uint64_t before = qm::bench::Allocations();
  for (auto _ : state) {
    auto s = std::make_shared<sn::TcpConnectionSniffer>(std::make_shared<MemorySource>(t));
    s->device = "bench";
    s->bindings = {sn::TCPAddr{*qm::xnet::addr::ParseIP("127.0.0.1"), 6379}};
    s->syncMode = mode;
    s->SetHandlerFactory([] { return std::make_unique<Nothing>(); });
    if (auto st = s->Run(8000); !st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
  }
  const double frames = static_cast<double>(state.iterations()) * static_cast<double>(t.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.size()));
  // Each connection's own handler and records are made once per capture:
  // what is left per frame beside them.
  state.counters["allocs/frame"] =
      benchmark::Counter(static_cast<double>(qm::bench::Allocations() - before) / frames);
}
BENCHMARK(BM_Sniffer)
    ->Args({sn::CapSync, 500})
    ->Args({sn::CapAuto, 500})
    ->Args({sn::CapAsync, 500})
    ->Args({sn::CapSync, 8000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
