// A second capture of a server's traffic, written to a capture file with
// libpcap's own dumper: the input of tests that replay real traffic.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "runtime/error.h"
#include "runtime/task.h"

namespace qm::testing::redisserver::replay {

class LiveDump {
 public:
  LiveDump() = default;
  ~LiveDump() { Stop(); }
  LiveDump(const LiveDump&) = delete;
  LiveDump& operator=(const LiveDump&) = delete;

  // Captures `device` through `filter` into `path`, big enough for 100 KB
  // values; live once this returns.
  runtime::Status Start(const std::string& path, const std::string& filter,
                        const std::string& device = "lo");
  // Stops the capture and closes the file; the frames the library dropped.
  uint64_t Stop();

 private:
  pcap_t* p_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
  std::atomic<bool> stop_{false};
  // Keeps Stop's wake-up and the task's switch to non-blocking apart.
  std::mutex wake_mu_;
  runtime::Task task_;
  uint64_t dropped_ = 0;
};

// The filter of one server's traffic on `ip`:`port`, both directions.
std::string ServerFilter(const std::string& ip, uint16_t port);

}  // namespace qm::testing::redisserver::replay
