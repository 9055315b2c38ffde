// A packet source for benchmarks that feed the sniffer frames of their own:
// everything but the allocation-free loop does nothing.
#pragma once

#include <cstdint>
#include <string>

#include "proto/pcap/pcap.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/error.h"

namespace qm::bench {

class FrameSource : public proto::tcp::sniffer::TcpPacketGenerator {
 public:
  void BreakLoop() override {}
  void Close() override {}
  int32_t Datalink() const override { return proto::pcap::pkt::kLinkEthernet; }
  runtime::Result<proto::pcap::pkt::TcpPacket> GetPacket() override {
    return runtime::Fail(runtime::ErrEOF());
  }
  runtime::Result<proto::pcap::stat::Stat> GetStats() override { return proto::pcap::stat::Stat{}; }
  runtime::Status LoopWithCallback(int, proto::pcap::Pcap::KeepCallback) override { return {}; }
  runtime::Result<uint32_t> Setfilter(const std::string&) override { return 0u; }
};

}  // namespace qm::bench
