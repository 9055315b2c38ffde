/*
 * Tests SampleStats, which reads query events from a channel, sends each new digest to a
 * DigestQueue, may put a sample on a samples channel, and reports every step as an outcome state
 * on an OutcomeChan. The fixture builds the digest queue over an accepting API client, fixes the
 * random source at 0.0 and sets a fake clock for the whole test. run() fills and closes an input
 * channel, runs SampleStats to its end on the calling thread, and drains the outcome runs into one
 * byte per outcome. Further tests cover CSV quoting for the query log, outcome order under filters
 * and rate limits, outcome counters fed tick by tick, and the checks on sizing options.
 */
#include "dbagent/samplestats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbagent/records_test_util.h"
#include "queryagent/filter/audit/audit.h"
#include "runtime/clock.h"
#include "runtime/done.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "testing/queryevent/queryevent.h"

namespace qm::dbagent {
namespace {

using namespace std::chrono_literals;
using queryagent::DigestDiscarded;
using queryagent::DigestSent;
using queryagent::SampleAudit;
using queryagent::SampleDropped;
using queryagent::SampleFailedSend;
using queryagent::SampleImportant;
using queryagent::SampleRateLimited;
using queryagent::SampleSent;
using Event = testing::queryevent::Event;

// API client whose BulkCreate answers every digest batch with a default Reply.
struct Accepting : queries::ApiClient {
  api_client::Reply BulkCreate(const std::vector<api_client::Query>&) override { return {}; }
};

// Every event gets the same wall time, half a second into a second, so all events of a run fall in
// one second unless the clock says otherwise.
std::shared_ptr<Event> event(std::uint64_t id, std::string digest, std::string text) {
  auto e = std::make_shared<Event>();
  e->queryId = id;
  e->digest = std::move(digest);
  e->text = std::move(text);
  e->timestamp = runtime::WallTime(1'700'000'000'500ms);
  return e;
}

// The outcomes put so far, each run spelt out.
std::vector<std::uint8_t> drain(OutcomeChan& outcomes) {
  std::vector<std::uint8_t> out;
  while (auto v = outcomes.TryRecv()) out.insert(out.end(), v->n, v->state);
  return out;
}

class SampleStatsTest : public ::testing::Test {
 protected:
  SampleStatsTest() {
    settings.hostId = 99;
    // A fixed random source makes the sampling choices repeatable from run to run.
    settings.random = [] { return 0.0; };
    // The last argument closes senderEnded when the queue's sender ends, which the destructor
    // waits for.
    auto q = queries::NewDigestQueue(queueSize, 100, 0, std::make_shared<Accepting>(), ticks,
                                     [d = senderEnded] { d.Close(); });
    digests = *q;
  }
  // Closing the digest queue and the tick channel lets the sender finish, and Wait blocks until it
  // has, so the sender never outlives the members it uses; the log directory is removed only if
  // useQueryLog made it.
  ~SampleStatsTest() override {
    digests->Close();
    ticks->Close();
    senderEnded.Wait();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  void useQueryLog() {
    // Named by process id, so test processes running at once write separate log files.
    dir = std::filesystem::temp_directory_path() / ("qm-querylog-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    settings.queryLog = *QueryLogWriter::Open((dir / "q.csv").string(), 0);
  }
  std::string queryLog() {
    // Flushes first so rows still buffered by the writer are in the file before it is read whole.
    settings.queryLog->Flush();
    std::ifstream in(dir / "q.csv");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs the selection over `evs` to the end and gives the outcomes.
  std::vector<std::uint8_t> run(const std::vector<proto::query::QueryEventPtr>& evs) {
    // Capacity one above the event count, so every Send completes before SampleStats starts, even
    // for no events, and the Close then marks the end of input.
    auto in = runtime::MakeChan<proto::query::QueryEventPtr>(evs.size() + 1);
    for (const auto& e : evs) in->Send(e);
    in->Close();
    // has_value means SampleStats ended without an error once the input was dry and closed.
    EXPECT_TRUE(SampleStats(in, digests, samples, outcomes, settings).has_value());
    return drain(*outcomes);
  }

  runtime::FakeClock clock{runtime::WallTime(1'700'000'040s)};  // a whole minute
  runtime::ScopedClock useClock{clock};
  std::int64_t queueSize = 100;
  // Capacity 0; the fixture's tests never send on it, they only close it at teardown.
  std::shared_ptr<queries::TickChan> ticks = runtime::MakeChan<runtime::WallTime>(0);
  runtime::Done senderEnded;
  std::shared_ptr<queries::DigestQueue> digests;
  std::shared_ptr<QuerySampleChan> samples = runtime::MakeChan<api_client::QuerySample>(102);
  // Shared by every run of a test, so outcomes of an earlier run are drained by that run's own
  // call.
  std::shared_ptr<OutcomeChan> outcomes = std::make_shared<queryagent::OutcomeChan>(1000);
  SampleSettings settings;
  std::filesystem::path dir;
};

using Bytes = std::vector<std::uint8_t>;

// Two identical events, a blacklisted one, then a new digest: the query log gets one row per new
// digest, the blacklisted event yields no outcome, and the sample carries the fixture's host id.
TEST_F(SampleStatsTest, NewDigestsAreLoggedOnceAndSampled) {
  useQueryLog();
  auto blacklisted = event(3, "del ?", "DEL k");
  blacklisted->blacklisted = true;
  auto out = run({event(1, "get ?", "GET k"), event(1, "get ?", "GET k"), blacklisted,
                  event(2, "hset ? ?", "HSET a \"x,y\"\nz")});
  // New digest and first sighting; the same again (known digest, same
  // second: not sampled, so dropped); nothing for the blacklisted one; then
  // the second query.
  EXPECT_EQ(out, (Bytes{DigestSent, SampleSent, SampleDropped, DigestSent, SampleSent}));
  const std::string t = runtime::TimeString(runtime::WallTime(1'700'000'000'500ms));
  // Pins the half second of the events' time in the printed form the log rows use.
  EXPECT_NE(t.find(":20.5 "), std::string::npos) << t;
  // The second row shows quoting: a text holding a comma, quotes and a newline is wrapped in
  // quotes with each inner quote doubled.
  EXPECT_EQ(queryLog(), t + ",1,get ?,GET k\n" + t + ",2,hset ? ?,\"HSET a \"\"x,y\"\"\nz\"\n");

  std::vector<api_client::QuerySample> got;
  while (auto s = samples->TryRecv()) got.push_back(*s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Query, 1u);
  EXPECT_EQ(got[0].Host, 99u);
  // Ts is whole seconds: the 500 ms of the event time are dropped.
  EXPECT_EQ(got[0].Ts, 1'700'000'000u);
  // event() sets neither latency nor origin, so these two values come from Event itself.
  EXPECT_DOUBLE_EQ(got[0].Latency, 0.005);
  EXPECT_EQ(got[0].Text, "GET k");
  EXPECT_EQ(got[0].Origin, "127.0.0.1:40000");
  EXPECT_FALSE(got[0].Truncated);
}

// The capture's Redis records take a typed path through the selection:
// they give the outcomes and samples that stand-ins answering the same do
// (under other query ids, so that both runs see new digests).
TEST_F(SampleStatsTest, RedisRecordsGoAsTheirStandIns) {
  // A 12-byte cap on sample text: the 155-byte MSET text of the third case comes out as "MSET
  // xxxxxxx" with Truncated set.
  settings.maxSampleLength = 12;
  struct Case {
    std::uint64_t id;
    std::string text;
    bool samplingDisabled;
  } cases[] = {
      {1, "GET k", false},
      {1, "GET k", false},                          // known digest, same second: dropped
      {2, "MSET " + std::string(150, 'x'), false},  // texts off the record, cut
      {3, "", true},
      {1, "GET j", false},
  };
  std::vector<proto::query::QueryEventPtr> records, standIns;
  for (const auto& c : cases) {
    const std::string digest = "d" + std::to_string(c.id);  // the fields only view it
    proto::redis::QueryEvent::Fields f;
    f.query = c.id;
    f.origin = "127.0.0.1:40001";
    f.verb = "GET";
    f.text = c.text;
    f.digest = digest;
    f.timestamp = runtime::WallTime(1'700'000'000'250ms);
    f.samplingDisabled = c.samplingDisabled;
    // Each record has 3 ms latency; the copy made next takes the id 100 higher, which the sample
    // comparison below takes back off.
    auto r = testutil::RedisRecord(f, 3ms);
    records.push_back(r);
    standIns.push_back(testutil::StandIn(*r, c.id + 100));
  }
  auto takeSamples = [&] {
    std::vector<api_client::QuerySample> got;
    while (auto q = samples->TryRecv()) got.push_back(*q);
    return got;
  };
  // Both runs share the fixture's channels, so samples are taken right after each run to keep the
  // two sets apart.
  const auto viaRecords = run(records);
  auto fromRecords = takeSamples();
  const auto viaStandIns = run(standIns);
  auto fromStandIns = takeSamples();
  // Eight outcomes: the second and fifth cases reuse id 1 in the same second and are dropped,
  // while the sampling-disabled case still sends its digest and a sample with empty text.
  EXPECT_EQ(viaRecords, (Bytes{DigestSent, SampleSent, SampleDropped, DigestSent, SampleSent,
                               DigestSent, SampleSent, SampleDropped}));
  EXPECT_EQ(viaRecords, viaStandIns);
  ASSERT_EQ(fromRecords.size(), 3u);
  ASSERT_EQ(fromStandIns.size(), fromRecords.size());
  for (std::size_t i = 0; i < fromRecords.size(); ++i) {
    // Undoes the id offset so the two samples compare field by field.
    fromStandIns[i].Query -= 100;
    EXPECT_EQ(fromRecords[i], fromStandIns[i]) << i;
  }
  EXPECT_EQ(fromRecords[1].Text, "MSET xxxxxxx");
  EXPECT_TRUE(fromRecords[1].Truncated);
  EXPECT_EQ(fromRecords[2].TextEmptyReason, "sampling-disabled");
}

// Fields get quotes when they hold a comma, quote, CR or LF, start with a space or tab, or are
// exactly backslash-dot; trailing spaces, "\\.x" and other bytes stay bare, and inner quotes are
// doubled.
TEST_F(SampleStatsTest, CsvQuoting) {
  struct Case {
    std::string_view field, written;
  };
  const Case cases[] = {
      {"plain", "plain"},     {"", ""},
      {"a,b", "\"a,b\""},     {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\nb", "\"a\nb\""},   {"a\rb", "\"a\rb\""},
      {" lead", "\" lead\""}, {"\tlead", "\"\tlead\""},
      {"\\.", "\"\\.\""},     {"\\.x", "\\.x"},
      {"tail ", "tail "},     {"\xff\x00z", "\xff\x00z"},
  };
  for (const auto& c : cases) {
    std::string out;
    // A plain second field checks the separator and the row's closing newline as well.
    const std::string_view row[] = {c.field, "x"};
    AppendCsvRow(out, row);
    EXPECT_EQ(out, std::string(c.written) + ",x\n") << c.field;
  }
}

TEST_F(SampleStatsTest, OutcomeOrder) {
  // A budget of one sample and an audit filter on texts starting with FLUSHALL; within each event
  // the outcomes go digest, importance, then audit or rate limit, then the final sample outcome.
  settings.sampleRateLimit = 1;
  settings.extraSampleFilters = {*queryagent::filter::audit::New("^FLUSHALL")};
  auto audit = event(1, "flushall", "FLUSHALL");
  auto err1 = event(2, "get ?", "GET a");
  err1->error = "WRONGTYPE";
  auto err2 = event(3, "get ?", "GET b");
  err2->error = "WRONGTYPE";
  // Id 0 with an empty digest yields no outcome and no sample.
  auto noId = event(0, "", "GET c");
  auto out = run({audit, err1, err2, noId});
  EXPECT_EQ(out, (Bytes{
                     DigestSent, SampleImportant, SampleAudit, SampleSent,  // audit sample
                     DigestSent, SampleImportant, SampleSent,               // error: important
                     DigestSent, SampleImportant, SampleRateLimited, SampleDropped,  // budget of 1
                     // id 0: no digest, sampled by the chain but no sample
                 }));
  // The audit event's sample and the first error's; the second error was refused by the rate
  // limit.
  EXPECT_EQ(samples->Len(), 2u);
}

// A plain text is cut to 4096 bytes; with warnings set it is important and kept whole at 5000, but
// 20000 bytes are still cut to 16384.
TEST_F(SampleStatsTest, LongTextsAreCutUnlessImportant) {
  auto plain = event(1, "set ? ?", std::string(5000, 'a'));
  auto important = event(2, "set ? ?", std::string(5000, 'b'));
  important->warnings = 1;
  auto huge = event(3, "set ? ?", std::string(20000, 'c'));
  huge->warnings = 1;
  // Samples come out in input order, so the three reads below get plain, important, then huge.
  run({plain, important, huge});
  auto a = *samples->TryRecv();
  EXPECT_EQ(a.Text.size(), 4096u);
  EXPECT_TRUE(a.Truncated);
  auto b = *samples->TryRecv();
  EXPECT_EQ(b.Text.size(), 5000u);
  EXPECT_FALSE(b.Truncated);
  EXPECT_EQ(b.SampleWarnings, 1u);
  auto c = *samples->TryRecv();
  EXPECT_EQ(c.Text.size(), 16384u);
  EXPECT_TRUE(c.Truncated);
}

TEST_F(SampleStatsTest, FullSamplesQueueAndFullDigestQueueNeverWait) {
  // Replaced before run() so SampleStats gets a channel with room for a single sample.
  samples = runtime::MakeChan<api_client::QuerySample>(1);
  std::vector<proto::query::QueryEventPtr> evs;
  // 102 new digests against a digest queue of 100: SampleStats reports failed sends and discarded
  // digests and still ends.
  for (std::uint64_t id = 1; id <= 102; ++id) evs.push_back(event(id, "get ?", "GET k"));
  auto out = run(evs);
  // Five probability samples a second: the first is taken, four find the
  // queue full; the digest queue of 100 refuses the last two digests.
  std::size_t sent = 0, failed = 0, queued = 0, discarded = 0;
  // Outcomes are tallied by kind, since their order across the 102 events is not checked here.
  for (auto v : out) {
    sent += v == SampleSent;
    failed += v == SampleFailedSend;
    queued += v == DigestSent;
    discarded += v == DigestDiscarded;
  }
  EXPECT_EQ(sent, 1u);
  EXPECT_EQ(failed, 4u);
  EXPECT_EQ(queued, 100u);
  EXPECT_EQ(discarded, 2u);
}

TEST_F(SampleStatsTest, SamplingOffCountsDigestsOnlyAndDryRunNoDigests) {
  useQueryLog();
  // A null samples channel turns sampling off, leaving only the digest outcomes.
  samples = nullptr;
  EXPECT_EQ(run({event(1, "get ?", "GET k"), event(2, "set ? ?", "SET k v")}),
            (Bytes{DigestSent, DigestSent}));
  settings.dryRun = true;
  samples = runtime::MakeChan<api_client::QuerySample>(102);
  // Id 5 brings a new digest, yet with dryRun the only outcome is the sample.
  EXPECT_EQ(run({event(5, "del ?", "DEL k")}), (Bytes{SampleSent}));
  // Two rows from the first run only.
  auto log = queryLog();
  // The dry run wrote no query log row.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST_F(SampleStatsTest, OutcomesKeepTheirOrderThroughASmallQueue) {
  // Room for only three runs while a reader drains it at the same time: nothing is lost and the
  // order holds.
  outcomes = std::make_shared<queryagent::OutcomeChan>(3);
  std::vector<std::uint8_t> got;
  std::size_t runs = 0;
  // Reads until the channel is closed and empty; runs counts the OutcomeRun values, not the
  // outcomes.
  runtime::Task reader = runtime::Go("reader", [&] {
    while (auto v = outcomes->Recv()) {
      ++runs;
      got.insert(got.end(), v->n, v->state);
    }
  });
  // 100 ids seen ten times each in one second: each id's first sighting
  // queues its digest, the first five are sampled, everything else drops.
  std::vector<std::shared_ptr<Event>> evs;
  Bytes want;
  for (int i = 0; i < 1000; ++i) {
    // Ids 1 to 100 repeat, so the first 100 events are each id's first sighting.
    const std::uint64_t id = static_cast<std::uint64_t>(i % 100) + 1;
    evs.push_back(event(id, "get " + std::to_string(id), "GET k"));
    if (i < 100) want.push_back(DigestSent);
    want.push_back(i < 5 ? SampleSent : SampleDropped);
  }
  auto in = runtime::MakeChan<proto::query::QueryEventPtr>(evs.size());
  for (const auto& e : evs) in->Send(e);
  in->Close();
  EXPECT_TRUE(SampleStats(in, digests, samples, outcomes, settings).has_value());
  // Closed only after SampleStats returned, which ends the reader; Join comes before the
  // comparison so got is complete.
  outcomes->Close();
  reader.Join();
  EXPECT_EQ(got, want);
  // Equal outcomes in a row travel as one run.
  EXPECT_LT(runs, 300u);
}

// One event on an input kept open: SampleStats must put the outcomes it holds while it waits for
// more input.
TEST_F(SampleStatsTest, HeldOutcomesGoOutBeforeTheSelectionWaits) {
  auto in = runtime::MakeChan<proto::query::QueryEventPtr>(4);
  runtime::Task task = runtime::Go("SampleStats", [&] {
    EXPECT_TRUE(SampleStats(in, digests, samples, outcomes, settings).has_value());
  });
  in->Send(event(1, "get ?", "GET k"));
  // The queue stays open: the outcomes must not wait for more events.
  Bytes got;
  // The real clock with a 10 s deadline, so a missing flush fails the test instead of hanging it.
  runtime::Select sel(runtime::RealClock());
  sel.Recv(OutcomeChan::Base(outcomes), [&](std::optional<queryagent::OutcomeRun> v) {
    // A closed channel gives nullopt, recorded as state 255 so the comparison fails plainly.
    const queryagent::OutcomeRun r = v.value_or(queryagent::OutcomeRun{255, 1});
    got.insert(got.end(), r.n, r.state);
  });
  sel.Deadline(10s);
  // Loops until two outcomes are in or Wait returns nonzero.
  while (got.size() < 2 && sel.Wait() == 0) {
  }
  EXPECT_EQ(got, (Bytes{DigestSent, SampleSent}));
  // Closing the input lets SampleStats return so the Join ends.
  in->Close();
  task.Join();
}

// The last event of a second: the selection stops at it until the test has
// moved the clock on, queued the next second's events and opened it. So the
// selection never finds its input dry, and the test knows every earlier
// event was taken in the second the test gave it.
struct Gate : testing::queryevent::Event {
  // Capacity 1, so the gate's Send of reached never waits for the test.
  std::shared_ptr<runtime::Chan<bool>> reached = runtime::MakeChan<bool>(1);
  std::shared_ptr<runtime::Chan<bool>> open = runtime::MakeChan<bool>(1);
  // Mutable so the const override can mark the gate passed; exchange lets only the first call
  // stop.
  mutable std::atomic<bool> passed{false};
  // The selection asks each event whether it is blacklisted; the gate uses that call to signal
  // reached and block on open.
  bool IsBlacklisted() const override {
    if (!passed.exchange(true)) {
      reached->Send(true);
      open->Recv();
    }
    return false;
  }
};

// Events API answering every Create with an empty reply, for TrackSamplesDigests.
struct NoEvents : api_client::EventsAPI {
  api_client::Reply Create(api_client::Event&) override { return {}; }
};

// The real selection feeding the real counters on a fake clock, with 2000
// events a second of which `rate` carry new digests: each second's outcomes
// are all in the Sample of the next second's tick, and the digest rate is
// the true one in every bucket.
TEST(OutcomeSecondsTest, EachTickCountsThePastSecondsWhole) {
  using queryagent::OutcomeChan;
  const std::string P = "agents.qm_redis_query.";
  constexpr int kSeconds = 451;
  constexpr int kEvents = 2000;  // a second, the gate included
  // Each rate builds the whole setup anew, with its own clock, channels and tasks.
  for (int rate : {5, 7}) {
    SCOPED_TRACE(::testing::Message() << rate << " new digests a second");
    // A bucket boundary, 1699999920 = 18888888 * 90, and half a second.
    const runtime::WallTime t0 = runtime::WallTime(1'699'999'920s);
    // The clock sits half a second into each second, where the events of that second are taken.
    runtime::FakeClock clock{t0 + 500ms};
    runtime::ScopedClock useClock{clock};
    auto digestTicks = runtime::MakeChan<runtime::WallTime>(0);
    runtime::Done senderEnded;
    // Sized for every new digest of the run, 451 times the rate, so none is discarded.
    auto digests = *queries::NewDigestQueue(kSeconds * rate, kSeconds * rate, 0,
                                           std::make_shared<Accepting>(), digestTicks,
                                           [d = senderEnded] { d.Close(); });
    auto samples = runtime::MakeChan<api_client::QuerySample>(102);
    auto outcomes = std::make_shared<OutcomeChan>(500);
    auto in = runtime::MakeChan<proto::query::QueryEventPtr>(2 * kEvents);
    // Capacity 1 so the test's tick Send does not wait for the counters to take it.
    auto ticks = runtime::MakeChan<runtime::WallTime>(1);
    auto stats = runtime::MakeChan<core::telemetry::Sample>(4);
    SampleSettings settings;
    settings.random = [] { return 0.5; };
    runtime::Task counters = runtime::Go("TrackSamplesDigests", [&] {
      queryagent::TrackSamplesDigests(std::make_shared<NoEvents>(), outcomes, ticks, stats, 1,
                                      false);
    });
    runtime::Task selection = runtime::Go("SampleStats", [&] {
      EXPECT_TRUE(SampleStats(in, digests, samples, outcomes, settings).has_value());
    });

    // Known queries without a digest, the new ones spread over the second.
    auto known = event(1, "", "GET k");
    std::uint64_t next = 100;
    auto feed = [&] {
      auto gate = std::make_shared<Gate>();
      gate->queryId = 2;
      // Spreads the new ids evenly: for rate 5, step is 1999 / 5 = 399, giving new ids at i = 0,
      // 399, 798, 1197 and 1596.
      const int step = (kEvents - 1) / rate;
      for (int i = 0; i < kEvents - 1; ++i) {
        if (i % step == 0 && i / step < rate) {
          const std::uint64_t id = next++;
          in->Send(event(id, "get " + std::to_string(id), "GET k"));
        } else {
          in->Send(known);
        }
      }
      // The gate is the second's 2000th event.
      in->Send(gate);
      return gate;
    };
    auto gate = feed();
    for (int s = 1; s <= kSeconds; ++s) {
      // The selection has reached the gate, so every other event of this second was taken at the
      // current clock.
      ASSERT_TRUE(gate->reached->Recv());
      // The clock moves to half past the next second before the gate opens, so the next batch
      // falls in it.
      clock.Set(t0 + std::chrono::seconds(s) + 500ms);
      // A tick for the second that just began makes the counters send a Sample covering the
      // seconds before it.
      ticks->Send(t0 + std::chrono::seconds(s));
      auto last = gate;
      // The next batch is queued before the old gate opens, so the selection never finds its input
      // dry.
      if (s < kSeconds) gate = feed();
      last->open->Send(true);
      // After the last second, closing the input lets SampleStats return.
      if (s == kSeconds) in->Close();

      auto smp = stats->Recv();
      ASSERT_TRUE(smp);
      ASSERT_EQ(smp->Timestamp, static_cast<core::ts::Ts>(1'699'999'920 + s));
      auto at = [&](const char* word) { return smp->Points.at(P + word).Value; };
      // The tput points are cumulative: after s seconds, rate * s digests and 2000 * s sample
      // outcomes.
      ASSERT_EQ(at("digests_sent.tput"), rate * s) << "second " << s;
      ASSERT_EQ(at("samples_sent.tput") + at("samples_failedsend.tput") +
                    at("samples_dropped.tput"),
                kEvents * s)
          << "second " << s;
      // A bucket's rate shows from the change into the next one on.
      if (s > 90) {
        ASSERT_EQ(at("digests.avg_tput"), rate) << "second " << s;
      }
    }
    // Teardown order: the selection ends, closing outcomes ends the counters, then the digest
    // queue's sender is closed and awaited.
    selection.Join();
    outcomes->Close();
    counters.Join();
    digests->Close();
    digestTicks->Close();
    senderEnded.Wait();
  }
}

TEST(SizingOptionsTest, RefusesWhatCannotWork) {
  struct Case {
    const char* name;
    SizingOptions o;
    const char* error;  // prefix; "" for fine
  };
  const Case cases[] = {
      {"defaults", {}, ""},
      {"queue 0", {.digestQueueSize = 0}, "digest-queue-size must be from 1 to 1048576, not 0"},
      {"slots huge", {.maxQuerySlots = 1'000'000'000}, "max-query-slots must be from 1 to"},
      {"sample slots huge",
       {.maxSampleSlots = 2'000'000},
       "NewSketch unsupported size: max-sample-slots 2000000 (at most 1048588)"},
      {"sample slots huge, probability off",
       {.maxSampleSlots = 2'000'000, .sampleInterval = 0},
       ""},
      {"sample slots 0: probability off", {.maxSampleSlots = 0}, ""},
      {"sample slots 0 with audit-first",
       {.maxSampleSlots = 0, .auditFirst = true},
       "max-sample-slots must be 1 or more with enable-audit-first-filter, not 0"},
      {"rate limit off", {.sampleRateLimit = 0}, ""},
      {"rate limit huge",
       {.sampleRateLimit = 1'048'589},
       "NewSketch unsupported size: sample-rate-limit 1048589 (at most 1048588)"},
      {"digest rate 0", {.maxAvgDigestRate = 0}, "max-avg-digest-rate must be above 0, not 0"},
      {"digest rate negative", {.maxAvgDigestRate = -2}, "max-avg-digest-rate must be above 0"},
  };
  for (const auto& c : cases) {
    // Each case either passes or fails with an error text starting with the expected prefix.
    auto s = CheckSizingOptions(c.o);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      // rfind with position 0 returns 0 only when the text starts with the prefix.
      EXPECT_EQ(s.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << s.error().Text();
    }
  }
}

TEST(SizingOptionsTest, RequireEndsWithAFatalLine) {
  // RequireSizingOptions exits with code 1 after a FATAL line for options the check refuses.
  EXPECT_EXIT(RequireSizingOptions({.sampleRateLimit = 5'000'000}), ::testing::ExitedWithCode(1),
              "FATAL.*NewSketch unsupported size: sample-rate-limit 5000000");
}

}  // namespace
}  // namespace qm::dbagent
