#include "testing/redisserver/replay/dump.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "runtime/format.h"

namespace qm::testing::redisserver::replay {

runtime::Status LiveDump::Start(const std::string& path, const std::string& filter,
                                const std::string& device) {
  char err[PCAP_ERRBUF_SIZE] = {};
  p_ = pcap_create(device.c_str(), err);
  if (p_ == nullptr) return runtime::Fail(err);
  pcap_set_snaplen(p_, 262144);
  pcap_set_buffer_size(p_, 64 << 20);
  // Not immediate: that mode gives every frame a slot of the whole snap
  // length, and a burst of pipelined traffic overruns the few hundred
  // slots; the default packs frames and hands them over every 10 ms.
  pcap_set_timeout(p_, 10);
  if (pcap_activate(p_) < 0) return runtime::Fail(pcap_geterr(p_));
  bpf_program prog{};
  if (pcap_compile(p_, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return runtime::Fail(pcap_geterr(p_));
  }
  const int rc = pcap_setfilter(p_, &prog);
  pcap_freecode(&prog);
  if (rc != 0) return runtime::Fail(pcap_geterr(p_));
  dumper_ = pcap_dump_open(p_, path.c_str());
  if (dumper_ == nullptr) return runtime::Fail(pcap_geterr(p_));
  task_ = runtime::Go("live-dump", [this] {
    auto* user = reinterpret_cast<u_char*>(dumper_);
    // Stop breaks the dispatch.
    while (!stop_.load()) pcap_dispatch(p_, -1, pcap_dump, user);
    // Whatever the kernel still holds goes to the file too. The kernel hands
    // over a block of frames only when its timeout has passed, so drain until
    // several timeouts in a row brought nothing.
    char e[PCAP_ERRBUF_SIZE];
    {
      // Turning non-blocking closes the descriptor pcap_breakloop writes to.
      std::lock_guard lock(wake_mu_);
      pcap_setnonblock(p_, 1, e);
    }
    for (int quiet = 0; quiet < 5;) {
      if (pcap_dispatch(p_, -1, pcap_dump, user) > 0) {
        quiet = 0;
      } else {
        ++quiet;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });
  return {};
}

uint64_t LiveDump::Stop() {
  if (p_ == nullptr) return dropped_;
  stop_.store(true);
  {
    std::lock_guard lock(wake_mu_);
    pcap_breakloop(p_);
  }
  if (task_.Joinable()) task_.Join();
  pcap_stat ps{};
  if (pcap_stats(p_, &ps) == 0) dropped_ = uint64_t{ps.ps_drop} + ps.ps_ifdrop;
  if (dumper_ != nullptr) pcap_dump_close(dumper_);
  dumper_ = nullptr;
  pcap_close(p_);
  p_ = nullptr;
  return dropped_;
}

std::string ServerFilter(const std::string& ip, uint16_t port) {
  return runtime::Format("tcp and ((dst host %s and dst port %d) or (src host %s and src port %d))",
                         ip, port, ip, port);
}

}  // namespace qm::testing::redisserver::replay
