#include "queryagent/fanout.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "log/log.h"
#include "runtime/task.h"
#include "testing/queryevent/queryevent.h"

namespace qm::queryagent {
namespace {

using proto::query::QueryEventPtr;

std::vector<QueryEventPtr> events(int n) {
  std::vector<QueryEventPtr> out;
  for (int i = 1; i <= n; ++i) {
    auto e = std::make_shared<testing::queryevent::Event>();
    e->queryId = i;
    out.push_back(e);
  }
  return out;
}

std::vector<QueryEventPtr> drain(QueryEventChan& ch) {
  std::vector<QueryEventPtr> out;
  while (auto e = ch.Recv()) out.push_back(*e);
  return out;
}

TEST(FanOutTest, StalledSampleReaderNeverCostsTheMetricsOutputAnEvent) {
  auto mem = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput capture(mem);
  log::SetLevel(log::kDebug);

  const auto evs = events(50);
  auto in = runtime::MakeTicketChan<QueryEventPtr>(1024);
  auto outs = FanOut(in, 2, 1, 1);
  ASSERT_EQ(outs.size(), 2u);
  for (const auto& e : evs) in->Send(e);
  in->Close();

  // Output 0 gets every event in order, then is closed.
  auto metrics = drain(*outs[0]);
  ASSERT_EQ(metrics.size(), evs.size());
  for (std::size_t i = 0; i < evs.size(); ++i) EXPECT_EQ(metrics[i], evs[i]) << i;
  // The unread output kept the first two (the very records, not copies).
  auto samples = drain(*outs[1]);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].get(), evs[0].get());
  EXPECT_EQ(samples[1].get(), evs[1].get());

  int dropped = 0;
  for (const auto& line : mem->Lines()) {
    if (line.ends_with("Fanout did not write to channel!")) ++dropped;
  }
  EXPECT_EQ(dropped, 48);
  log::SetLevel(log::kInfo);
}

TEST(FanOutTest, TwoWaitingOutputsStallTogether) {
  const auto evs = events(5);
  auto in = runtime::MakeTicketChan<QueryEventPtr>(16);
  auto outs = FanOut(in, 1, 2, 0);
  for (const auto& e : evs) in->Send(e);

  // Output 1 is never read: once it holds one event the fan-out waits on it,
  // and output 0 gets nothing more than the next event.
  EXPECT_EQ(outs[0]->Recv()->get(), evs[0].get());
  EXPECT_EQ(outs[0]->Recv()->get(), evs[1].get());
  while (outs[1]->BlockedSenders() == 0) std::this_thread::yield();
  EXPECT_EQ(outs[0]->Len(), 0u);
  EXPECT_EQ(outs[0]->TryRecv(), std::nullopt);

  // Reading output 1 lets everything through; closing the input closes both.
  in->Close();
  std::vector<QueryEventPtr> rest;
  auto reader = runtime::Go("reader", [&] { rest = drain(*outs[0]); });
  EXPECT_EQ(drain(*outs[1]).size(), 5u);
  reader.Join();
  EXPECT_EQ(rest.size(), 3u);
  EXPECT_TRUE(outs[0]->Closed());
  EXPECT_TRUE(outs[1]->Closed());
}

}  // namespace
}  // namespace qm::queryagent
