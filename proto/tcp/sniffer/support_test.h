// Test support shared by the capture package's tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "proto/tcp/sniffer/devices/netdevice.h"
#include "xnet/addr/ip.h"

namespace qm::proto::tcp::sniffer::testutil {

inline TCPAddr Bind(std::string_view ip, int port) {
  return TCPAddr{*xnet::addr::ParseIP(ip), port};
}

// "[LEVEL] text" of each captured line (date, time and pid dropped).
inline std::vector<std::string> Logged(const log::MemoryWriter& w) {
  std::vector<std::string> out;
  for (std::string l : w.Lines()) {
    l.erase(0, l.find('['));
    if (auto p = l.find("] pid["); p != std::string::npos) l.erase(p + 1, l.find(']', p + 1) - p);
    out.push_back(l);
  }
  return out;
}

}  // namespace qm::proto::tcp::sniffer::testutil
