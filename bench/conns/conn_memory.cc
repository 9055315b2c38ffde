// conn-memory: heap taken per tracked connection. Runs the real sniffer and
// Redis handler over N client connections that each open, send one command
// and get its reply, and reports the heap in use (and the allocations made)
// per connection once all of them are held, just before the capture ends.
//
//   conn-memory [N] [sync|auto|async]   (default 8000 sync)
#include <malloc.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/frame_source.h"
#include "proto/redis/conn.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/chan.h"
#include "runtime/format.h"
#include "runtime/task.h"
#include "xnet/addr/ip.h"

namespace {

namespace sn = qm::proto::tcp::sniffer;
namespace pkt = qm::proto::pcap::pkt;
using qm::proto::pcap::pkt::TcpPacket;

// Bytes the glibc allocator has handed out: in-use arena blocks plus separately mapped blocks.
// Only the difference of two readings is used, so it shows what the held connections added.
size_t HeapInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

// Reads /proc/self/status one word at a time and returns the number after "VmRSS:", in kB. Any
// other key has the rest of its line skipped. It returns 0 if the file can't be read or has no
// such line.
long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long v = 0;
  std::string unit;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> v;
      return v;
    }
    std::getline(in, unit);
  }
  return 0;
}

// Readings taken before the first segment and again once every segment has been handed over.
// tracked is the sniffer's connection count at that second point.
struct Measure {
  size_t heapBefore = 0, heapHeld = 0;
  uint64_t allocsBefore = 0, allocsHeld = 0;
  long rssBefore = 0, rssHeld = 0;
  size_t tracked = 0;
};

// Hands out prepared segments as a capture does (the payload views a
// reused buffer) and takes the measures around them.
class Source final : public qm::bench::FrameSource {
 public:
  // packets and payloads pair by index and must be the same length. m is held by reference and
  // must outlive the capture run.
  Source(std::vector<TcpPacket> packets, std::vector<std::string> payloads, Measure& m,
         std::function<size_t()> tracked)
      : packets_(std::move(packets)),
        payloads_(std::move(payloads)),
        m_(m),
        tracked_(std::move(tracked)) {}
  // The count argument is ignored and every prepared segment is delivered. The buffer is reserved
  // before the first reading, so later assigns of payloads up to 256 bytes reuse it and add
  // nothing to the measures. The held readings come after the last callback, while the sniffer
  // still holds every connection.
  qm::runtime::Status LoopWithCallbackAllocless(int, qm::proto::pcap::Pcap::Callback cb) override {
    buffer_.reserve(256);
    m_.heapBefore = HeapInUse();
    m_.allocsBefore = qm::bench::Allocations();
    m_.rssBefore = RssKb();
    for (size_t i = 0; i < packets_.size(); ++i) {
      // Each segment's payload is copied into the one reused buffer and viewed from there. Like a
      // capture, the next segment overwrites the bytes, so the handler must copy anything it
      // keeps.
      record_ = packets_[i];
      buffer_.assign(payloads_[i]);
      record_.Payload = buffer_;
      cb(record_);
    }
    m_.heapHeld = HeapInUse();
    m_.allocsHeld = qm::bench::Allocations();
    m_.rssHeld = RssKb();
    m_.tracked = tracked_();
    return {};
  }

 private:
  std::vector<TcpPacket> packets_;
  std::vector<std::string> payloads_;
  Measure& m_;
  std::function<size_t()> tracked_;
  TcpPacket record_;
  std::string buffer_;
};

TcpPacket Segment(bool toServer, uint16_t clientPort, uint32_t seq, uint32_t ack, uint16_t flags) {
  TcpPacket p;
  p.IsIPv4 = true;
  const uint32_t client = 0x0200007f;  // 127.0.0.2
  const uint32_t server = 0x0100007f;  // 127.0.0.1
  p.SrcAddr0 = toServer ? client : server;
  p.DstAddr0 = toServer ? server : client;
  p.Source = toServer ? clientPort : 6379;
  p.Dest = toServer ? 6379 : clientPort;
  p.Seq = seq;
  p.AckSeq = ack;
  p.Flags = flags;
  p.HeaderLen = 52;
  return p;
}

}  // namespace

// If N doesn't parse, from_chars leaves n at 8000.
int main(int argc, char** argv) {
  int n = 8000;
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::string_view(argv[1]).size(), n);
  sn::CapSyncMode mode = sn::CapSync;
  if (argc > 2) {
    auto m = sn::ParseCapSyncMode(argv[2]);
    if (!m || n < 1 || n > 60000) {
      std::fprintf(stderr, "usage: conn-memory [N] [sync|auto|async]\n");
      return 2;
    }
    mode = *m;
  }

  std::vector<TcpPacket> packets;
  std::vector<std::string> payloads;
  auto add = [&](TcpPacket p, std::string payload) {
    packets.push_back(p);
    payloads.push_back(std::move(payload));
  };
  using pkt::kFlagACK;
  using pkt::kFlagPSH;
  using pkt::kFlagSYN;
  // Each connection gets six segments: the three-way handshake, the request, the "+OK" reply and
  // the client's final ACK. For i = 0: client ISN c = 7 and server ISN s = 3000000. The request
  // goes at seq 8 with length L, the reply acks 8 + L, and the last ACK is s + 6 because the reply
  // is 5 bytes. Client ports 2000 + i keep each connection distinct.
  for (int i = 0; i < n; ++i) {
    const auto port = static_cast<uint16_t>(2000 + i);
    const uint32_t c = 1000u * static_cast<uint32_t>(i) + 7;
    const uint32_t s = 3000000u + 1000u * static_cast<uint32_t>(i);
    const std::string key = qm::runtime::Format("conn:%d", i);
    // A RESP array of SET, the key and "x". For i = 0 the key "conn:0" is 6 bytes, giving "$6".
    const std::string req =
        qm::runtime::Format("*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$1\r\nx\r\n", key.size(), key);
    const auto len = static_cast<uint32_t>(req.size());
    add(Segment(true, port, c, 0, kFlagSYN), "");
    add(Segment(false, port, s, c + 1, kFlagSYN | kFlagACK), "");
    add(Segment(true, port, c + 1, s + 1, kFlagACK), "");
    add(Segment(true, port, c + 1, s + 1, kFlagACK | kFlagPSH), req);
    add(Segment(false, port, s + 1, c + 1 + len, kFlagACK | kFlagPSH), "+OK\r\n");
    add(Segment(true, port, c + 1 + len, s + 6, kFlagACK), "");
  }

  // The drain task empties the channel in batches of up to 256 so the handlers never wait on it.
  // It stops once RecvBatch returns 0, which the Close after Run brings about.
  auto events = qm::runtime::MakeTicketChan<qm::proto::query::QueryEventPtr>(1024);
  qm::runtime::Task drain = qm::runtime::Go("conn-memory-events", [events] {
    std::vector<qm::proto::query::QueryEventPtr> batch;
    while (events->RecvBatch(batch, 256) > 0) batch.clear();
  });

  Measure m;
  // Declared before the source because the tracked callback captures it by reference. That
  // callback runs only inside Run, after the assignment below.
  std::shared_ptr<sn::TcpConnectionSniffer> sniffer;
  auto source = std::make_shared<Source>(std::move(packets), std::move(payloads), m,
                                         [&] { return sniffer->TrackedConnections(); });
  sniffer = std::make_shared<sn::TcpConnectionSniffer>(source);
  sniffer->device = "bench";
  // Same address and port as the server side of Segment, so every synthetic connection is matched.
  sniffer->bindings = {sn::TCPAddr{*qm::xnet::addr::ParseIP("127.0.0.1"), 6379}};
  sniffer->syncMode = mode;
  sniffer->SetHandlerFactory(
      [events] { return std::make_unique<qm::proto::redis::RedisConnectionState>(events); });
  (void)sniffer->Run(n);
  events->Close();
  drain.Join();

  // Figures are divided by the requested n, not by tracked. For example, 8,000,000 heap bytes over
  // 8000 connections reports 1000 per connection.
  const double per = 1.0 / static_cast<double>(n);
  std::printf(
      "{\"connections\":%d,\"mode\":\"%s\",\"tracked\":%zu,\"heap_bytes_per_conn\":%.0f,"
      "\"allocs_per_conn\":%.1f,\"rss_kb_per_conn\":%.2f,\"sizeof_connection\":%zu,"
      "\"sizeof_handler\":%zu}\n",
      n, std::string(sn::CapSyncModeName(mode)).c_str(), m.tracked,
      static_cast<double>(m.heapHeld - m.heapBefore) * per,
      static_cast<double>(m.allocsHeld - m.allocsBefore) * per,
      static_cast<double>(m.rssHeld - m.rssBefore) * per, sizeof(sn::tcpConnection),
      sizeof(qm::proto::redis::RedisConnectionState));
  return 0;
}
