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

// A port outside 1..65535 or a service name is given up at once, without
// the retries of an address that may yet come up, and the next is used.
TEST(AddressChoice, BadPortsAreGivenUpForTheNext) {
  auto sink = as::Sink::ListenUDP();
  ASSERT_TRUE(sink);
  auto out = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scoped(out);
  runtime::FakeClock clock;  // never advanced: no retry may wait on it
  runtime::ScopedClock sc(clock);
  auto stats = runtime::MakeChan<tm::Sample>(1);
  auto done = runtime::MakeChan<int>(0);
  auto task = runtime::Go("agg", [&] {
    SendToAggregator({"127.0.0.1:99999", "127.0.0.1:domain", "[::1]:0", (*sink)->Address()}, false,
                     "a", stats, done);
  });
  auto first = (*sink)->Next(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->form, as::Form::kEmpty);
  stats->Close();
  EXPECT_EQ(done->Recv(), 1);
  task.Join();
  const std::string text = out->Text();
  EXPECT_THAT(text, HasSubstr("Ignoring aggregator URI 127.0.0.1:99999: port 99999 is outside "
                              "1..65535"));
  EXPECT_THAT(text, HasSubstr("Ignoring aggregator URI 127.0.0.1:domain: invalid port \"domain\""));
  EXPECT_THAT(text, HasSubstr("Ignoring aggregator URI [::1]:0: port 0 is outside 1..65535"));
  EXPECT_THAT(text, HasSubstr("Using aggregator URI " + (*sink)->Address()));
}

// An aggregator whose queue is full at the start is there, only behind: its
// address is used, not given up for the empty test write that found no room.
TEST(AddressChoice, AFullQueueIsALiveAddress) {
  std::string path = ::testing::TempDir() + "full-aggregator-" + std::to_string(::getpid());
  auto sink = as::Sink::ListenUnix(path);
  ASSERT_TRUE(sink) << sink.error().Text();
  auto filler = core::aggregator::NewClient("auto", path);
  ASSERT_TRUE(filler);
  while ((*filler)->Dropped() == 0) (void)(*filler)->Write(std::string_view("h.x 1 c\n"));
  auto out = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scoped(out);
  auto stats = runtime::MakeChan<tm::Sample>(1);
  auto done = runtime::MakeChan<int>(0);
  auto task = runtime::Go("agg", [&] { SendToAggregator({path}, true, "a", stats, done); });
  stats->Close();
  EXPECT_EQ(done->Recv(), 1);
  task.Join();
  EXPECT_THAT(out->Text(), HasSubstr("Using aggregator URI " + path));
  EXPECT_THAT(out->Text(), ::testing::Not(HasSubstr("Ignoring")));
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
