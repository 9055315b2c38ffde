#include "snifferagent/losses.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "runtime/chan.h"

namespace qm::snifferagent {
namespace {

// Readings in turn, one per tick, with the lines written for them: a line
// only where the counts grew since the last line, with what grew since then,
// and one at the end for growth after the last tick.
TEST(ReportLossesTest, ALineOnlyWhileTheCountsGrow) {
  auto mem = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scope(mem);
  const std::vector<Losses> readings = {
      {},                    // at the start
      {},                    // tick 1: nothing
      {2, 300, 0, 0, 0},     // tick 2
      {2, 300, 0, 0, 0},     // tick 3: nothing new
      {5, 300, 1, 4096, 7},  // tick 4
      {5, 310, 1, 4096, 7},  // at the end
  };
  size_t next = 0;
  auto ticks = runtime::MakeChan<runtime::WallTime>(8);
  for (int k = 0; k < 4; ++k) ticks->Send(runtime::WallTime{});
  ticks->Close();
  ReportLosses(ticks, [&] { return readings.at(next++); });
  EXPECT_EQ(next, readings.size());
  std::vector<std::string> got;
  for (const std::string& l : mem->Lines()) got.push_back(l.substr(l.find("capture losses")));
  const std::string head = "capture losses since the last line: ";
  EXPECT_EQ(got, (std::vector<std::string>{
                     head + "LostCommands=2 SkippedBytes=300 BufferOverloads=0 "
                            "BufferOverloadBytes=0 PendingOverloads=0",
                     head + "LostCommands=3 SkippedBytes=0 BufferOverloads=1 "
                            "BufferOverloadBytes=4096 PendingOverloads=7",
                     head + "LostCommands=0 SkippedBytes=10 BufferOverloads=0 "
                            "BufferOverloadBytes=0 PendingOverloads=0",
                 }));
  for (const std::string& l : mem->Lines()) EXPECT_NE(l.find("INFO"), std::string::npos) << l;
}

}  // namespace
}  // namespace qm::snifferagent
