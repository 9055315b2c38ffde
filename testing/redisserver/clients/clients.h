// Real Redis clients with the write patterns of real applications, run by
// drive.py beside this file: redis-py pipelines with and without a
// transaction, a raw socket that writes while it reads, redis-cli --pipe mass
// insertion, one MSET of many keys and redis-benchmark with deep pipelines. Each sends only the
// commands it names, so the server's INFO commandstats delta over its run is
// what a monitor of that traffic must report.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace qm::testing::redisserver::clients {

struct Load {
  std::string name;  // for test names and tables
  std::string kind;  // pipeline, transaction, stream, mass, bulk or benchmark
  int commands = 1000;
  int valueSize = 16;  // bytes of each SET's value
  // Values made of lines that read as commands (FLUSHALL, DEL, CONFIG SET).
  bool commandText = false;
  int clients = 2;      // benchmark only
  int pipeline = 5000;  // benchmark only
};

// Its name, where a test prints its parameter.
inline void PrintTo(const Load& load, std::ostream* os) { *os << load.name; }

// The driver's command line for `load` against host:port.
std::vector<std::string> Args(const Load& load, const std::string& host, uint16_t port,
                              std::string_view password = "");

// Runs `load` to its end, every reply read; its output, or why it failed.
runtime::Result<std::string> Run(const Load& load, const std::string& host, uint16_t port,
                                 std::string_view password = "");

// Why the loads cannot run here (no redis-py under /usr/bin/python3, no
// redis-cli or redis-benchmark), or empty. Probed once.
std::string Problem();

}  // namespace qm::testing::redisserver::clients
