#include "common/aggregator/aggregator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "testing/aggsink/aggsink.h"

namespace qm::common::aggregator {
namespace {

namespace as = qm::testing::aggsink;
namespace tm = core::telemetry;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A dead Unix path is retried every 300 ms for 4 s (on the fake clock),
// then the live UDP sink gets its attempt: an empty datagram, then data.
TEST(AddressChoice, DeadAddressThenALiveOne) {
  auto sink = as::Sink::ListenUDP();
  ASSERT_TRUE(sink);
  auto out = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scoped(out);
  runtime::FakeClock clock;
  runtime::ScopedClock sc(clock);
  std::string dead = ::testing::TempDir() + "no-aggregator-" + std::to_string(::getpid());
  auto stats = runtime::MakeChan<tm::Sample>(4);
  auto done = runtime::MakeChan<int>(0);
  auto task = runtime::Go("agg", [&] {
    SendToAggregator({dead, (*sink)->Address()}, false, "qm_redis_query", stats, done);
  });
  for (int i = 0; i < 14; ++i) {
    clock.BlockUntilWaiters(1);
    EXPECT_EQ(out->Text().find("Ignoring"), std::string::npos) << i;
    clock.Advance(300ms);
  }
  auto first = (*sink)->Next(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->form, as::Form::kEmpty);
  tm::Sample s;
  s.Host = 3;
  s.Points["a.b"] = tm::Specimen{"a.b", 2, 'g'};
  stats->Send(std::move(s));
  stats->Close();
  EXPECT_EQ(done->Recv(), 1);
  task.Join();
  auto d = (*sink)->Next(5s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->form, as::Form::kText);
  EXPECT_EQ(d->records.size(), 2u);
  EXPECT_THAT(out->Text(), HasSubstr("Ignoring aggregator URI " + dead + ": "));
  EXPECT_THAT(out->Text(), HasSubstr("Using aggregator URI " + (*sink)->Address()));
}

TEST(AddressChoiceDeathTest, NoValidAddressExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        runtime::FakeClock clock;
        runtime::ScopedClock sc(clock);
        auto stats = runtime::MakeChan<tm::Sample>(1);
        auto task = runtime::Go("agg", [&] {
          SendToAggregator({"127.0.0.1:nosuchservice", "/nonexistent/qm/agg"}, true, "a", stats,
                           nullptr);
        });
        for (;;) {
          clock.BlockUntilWaiters(1);
          clock.Advance(300ms);
        }
      },
      ::testing::ExitedWithCode(1), "No valid aggregator URIs");
}

}  // namespace
}  // namespace qm::common::aggregator
