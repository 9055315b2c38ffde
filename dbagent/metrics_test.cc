#include "dbagent/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dbagent/records_test_util.h"
#include "dbstatus/dbstatus.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace qm::dbagent {
namespace {

namespace tm = core::telemetry;
using namespace std::chrono_literals;
using proto::query::QueryEvent;
using proto::query::QueryEventPtr;

// A scripted query event.
struct Ev final : QueryEvent {
  std::string action = "query";
  std::uint64_t id = 1;
  runtime::Duration duration = 2ms;
  std::string verb = "GET";
  std::string origin = "10.0.0.1:5000";
  std::string error;
  bool truncated = false;
  bool blacklisted = false;
  std::uint32_t warnings = 0;
  std::uint64_t affected = 0;
  std::uint64_t examined = 0;
  runtime::Duration lock{};
  bool slow = false;
  bool badIndex = false;
  bool noIndex = false;

  std::string_view Action() const override { return action; }
  std::uint64_t AffectedRows() const override { return affected; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return badIndex; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return {}; }
  std::string_view Digest() const override { return "GET ?"; }
  bool DigestIsTruncated() const override { return truncated; }
  runtime::Duration Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  std::uint64_t ExaminedRows() const override { return examined; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return false; }
  runtime::Duration LockTime() const override { return lock; }
  bool NoIndexFlag() const override { return noIndex; }
  std::string_view Origin() const override { return origin; }
  std::uint64_t QueryID() const override { return id; }
  bool SlowQueryFlag() const override { return slow; }
  std::span<const core::digest::Tag> Tags() const override { return {}; }
  std::string_view Text() const override { return {}; }
  std::string_view TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override { return true; }
  runtime::WallTime Timestamp() const override { return {}; }
  std::string_view User() const override { return {}; }
  std::string_view Verb() const override { return verb; }
  std::uint32_t Warnings() const override { return warnings; }
};

template <typename F>
QueryEventPtr Make(F fill) {
  auto e = std::make_shared<Ev>();
  fill(*e);
  return e;
}
QueryEventPtr Make() {
  return Make([](Ev&) {});
}

// name -> (value, type)
std::map<std::string, std::pair<double, char>> Points(const tm::Sample& s) {
  std::map<std::string, std::pair<double, char>> out;
  for (const auto& [name, sp] : s.Points) out[name] = {sp.Value, static_cast<char>(sp.Type)};
  return out;
}

const std::string kBand = "host.totals.queries.latency.band_";
const std::string kRate = "agents.qm_redis_query.queries.tput";
const std::string kTrunc = "host.totals.queries.digest_truncated.tput";

// Every point that is not a band or a 'd' point.
std::map<std::string, double> FamilyPoints(const tm::Sample& s) {
  std::map<std::string, double> out;
  for (const auto& [name, vt] : Points(s)) {
    if (name.starts_with(kBand) || name == kRate || name == kTrunc) continue;
    EXPECT_EQ(vt.second, 'c') << name;
    out[name] = vt.first;
  }
  return out;
}

double Band(const tm::Sample& s, const std::string& range) {
  auto it = s.Points.find(kBand + range + ".count");
  EXPECT_NE(it, s.Points.end()) << range;
  return it == s.Points.end() ? -1 : it->second.Value;
}

double BandSum(const tm::Sample& s) {
  double sum = 0;
  for (const auto& [name, sp] : s.Points) {
    if (name.starts_with(kBand)) sum += sp.Value;
  }
  return sum;
}

size_t BandCount(const tm::Sample& s) {
  size_t n = 0;
  for (const auto& [name, sp] : s.Points) n += name.starts_with(kBand);
  return n;
}

runtime::WallTime At(int64_t sec) { return runtime::WallTime(std::chrono::seconds(sec)); }

// The task on its own thread, fed through unbuffered queues so that every
// event the test sends is counted before the next tick is looked at.
struct Running {
  explicit Running(MetricsSettings c = {}) : cfg(std::move(c)) {
    task = runtime::Go("SampleMetrics", [this] {
      SampleMetrics(events, stats, ticks, minutes, cfg,
                    [this](std::string_view task, std::string_view status) {
                      std::lock_guard lk(mu);
                      updates.push_back(std::string(task) + " " + std::string(status));
                    });
    });
  }
  ~Running() {
    ticks->Close();
    events->Close();
    stats->Close();
    task.Join();
  }
  // A tick, then the sample it produced, if any. An ignored event sent
  // after it is taken only once the tick's work is done.
  std::optional<tm::Sample> Tick(int64_t sec) {
    ticks->Send(At(sec));
    if (!events->Send(Make([](Ev& e) { e.action = ""; }))) return stats->Recv();  // dry run
    return stats->TryRecv();
  }
  size_t Updates() {
    std::lock_guard lk(mu);
    return updates.size();
  }

  MetricsSettings cfg;
  std::shared_ptr<EventChan> events = runtime::MakeChan<QueryEventPtr>(0);
  std::shared_ptr<SampleChan> stats = runtime::MakeChan<tm::Sample>(16);
  std::shared_ptr<TimeChan> ticks = runtime::MakeChan<runtime::WallTime>(0);
  std::shared_ptr<TimeChan> minutes = runtime::MakeChan<runtime::WallTime>(0);
  std::mutex mu;
  std::vector<std::string> updates;
  runtime::Task task;
};

TEST(SampleMetrics, StateOfOneSecond) {
  MetricsSettings cfg;
  cfg.dbKind = "redis";
  cfg.hostId = 42;
  metricsState st(cfg);
  st.add(*Make());
  auto s = st.sample(At(1000));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 42u);
  EXPECT_EQ(s->Timestamp, 1000u);
  std::map<std::string, double> want;
  for (std::string p : {"host.queries.q.0000000000000001", "host.totals.queries", "host.verbs.get",
                        "host.callers.10_0_0_1"}) {
    want[p + ".tput"] = 1;
    want[p + ".time_us"] = 2000;
    want[p + ".p99_latency_us"] = 2000;
  }
  EXPECT_EQ(FamilyPoints(*s), want);
  EXPECT_EQ(BandCount(*s), 13u);
  EXPECT_EQ(Band(*s, "0001000us_0005000us"), 1);
  EXPECT_EQ(BandSum(*s), 1);
  EXPECT_EQ(Points(*s)[kRate], std::make_pair(1.0, 'd'));
  EXPECT_EQ(Points(*s)[kTrunc], std::make_pair(0.0, 'd'));

  // The next second: the family stays, writing nothing but the fixed points.
  s = st.sample(At(1001));
  ASSERT_TRUE(s);
  EXPECT_TRUE(FamilyPoints(*s).empty());
  EXPECT_EQ(BandSum(*s), 0);
  EXPECT_EQ(BandCount(*s), 13u);
  EXPECT_EQ(Points(*s)[kRate].first, 1);
  st.minute();
  EXPECT_EQ(st.queries() + st.verbs() + st.callers(), 0u);
  EXPECT_FALSE(st.sample(At(1002)));
}

TEST(SampleMetrics, KeysCountsAndIgnoredEvents) {
  metricsState st(MetricsSettings{});
  struct Case {
    std::string origin;
    std::string key;  // empty: no caller family
  } origins[] = {{"[fe80::1]:6379", "fe80_1"},
                 {"[::1]:6379", "1"},
                 {"10.0.0.1", "10_0_0_1"},
                 {"[abc", "abc"},
                 {"", ""},
                 {"::", ""}};
  for (const auto& c : origins) {
    metricsState one(MetricsSettings{});
    one.add(*Make([&](Ev& e) { e.origin = c.origin; }));
    auto s = one.sample(At(1));
    ASSERT_TRUE(s);
    EXPECT_EQ(one.callers(), c.key.empty() ? 0u : 1u) << c.origin;
    if (!c.key.empty()) {
      EXPECT_TRUE(s->Points.contains("host.callers." + c.key + ".tput")) << c.origin;
    }
  }

  st.add(*Make([](Ev& e) { e.verb = "GET"; }));
  st.add(*Make([](Ev& e) {
    e.verb = "get";
    e.truncated = true;
  }));
  st.add(*Make([](Ev& e) {
    e.verb = "#!";
    e.duration = 1000ns;
    e.id = 2;
  }));  // scrubs to nothing
  st.add(*Make([](Ev& e) { e.action = ""; }));
  st.add(*Make([](Ev& e) { e.action = "select"; }));
  st.add(*Make([](Ev& e) { e.blacklisted = true; }));
  st.add(*Make([](Ev& e) {
    e.error = "OOM command";
    e.id = 2;
    e.duration = 1000ns;
  }));
  auto s = st.sample(At(7));
  ASSERT_TRUE(s);
  auto p = FamilyPoints(*s);
  EXPECT_EQ(st.verbs(), 1u);
  EXPECT_EQ(p["host.verbs.get.tput"], 3);
  EXPECT_EQ(p["host.totals.queries.tput"], 4);
  EXPECT_EQ(p["host.queries.q.0000000000000002.tput"], 2);
  EXPECT_EQ(p["host.queries.q.0000000000000002.time_us"], 2);  // two events of 1000 ns
  EXPECT_EQ(p["host.queries.q.0000000000000002.errors.oom_command.tput"], 1);
  EXPECT_EQ(p["host.queries.q.0000000000000002.errors.tput"], 1);
  EXPECT_EQ(p["host.totals.queries.errors.oom_command.tput"], 1);
  EXPECT_FALSE(p.contains("host.totals.queries.errors.redis.tput"));  // no dbKind set
  EXPECT_EQ(BandSum(*s), 2);  // the 1000 ns events land in no band
  EXPECT_EQ(Points(*s)[kRate].first, 4);
  EXPECT_EQ(Points(*s)[kTrunc].first, 1);
}

// The capture's Redis records take a typed path through the fold; in a
// burst mixed with other events and gaps, they count exactly as stand-ins
// answering the same, added one by one, do.
TEST(SampleMetrics, RedisRecordsInABurstCountAsTheirStandIns) {
  struct Case {
    std::uint64_t id;
    const char* origin;
    const char* verb;
    std::string text;
    runtime::Duration d;
  } cases[] = {
      {7, "127.0.0.1:40001", "GET", "GET key:1", 20us},
      {7, "127.0.0.1:40001", "GET", "GET key:2", 20us},
      {7, "127.0.0.1:40002", "GET", "GET key:3", 31us},
      {8, "[::1]:6379", "LRANGE", "LRANGE mylist 0 99", 1000ns},           // in no band
      {8, "", "LRANGE", "LRANGE mylist 0 9", 2ms},                         // no caller
      {9, "10.1.2.3:5000", "MSET", "MSET " + std::string(200, 'k'), 3ms},  // texts off the record
      {7, "10.1.2.3:5001", "SET", "SET key:1 v", 40us},
  };
  std::vector<QueryEventPtr> burst = {nullptr};
  std::vector<QueryEventPtr> one;
  for (const auto& c : cases) {
    proto::redis::QueryEvent::Fields f;
    f.query = c.id;
    f.origin = c.origin;
    f.verb = c.verb;
    f.text = c.text;
    f.digest = "digest";
    auto r = testutil::RedisRecord(f, c.d);
    burst.push_back(r);
    one.push_back(testutil::StandIn(*r, c.id));
  }
  auto other = Make([](Ev& e) {
    e.id = 8;
    e.error = "ERR wrong";
    e.warnings = 2;
  });
  burst.insert(burst.begin() + 3, {other, nullptr});
  one.insert(one.begin() + 2, other);

  MetricsSettings cfg;
  cfg.dbKind = "redis";
  metricsState typed(cfg), plain(cfg);
  typed.addBatch(burst);
  for (const auto& e : one) plain.add(*e);
  auto a = typed.sample(At(3));
  auto b = plain.sample(At(3));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Points(*a), Points(*b));
  auto p = FamilyPoints(*a);
  EXPECT_EQ(p["host.totals.queries.tput"], 8);
  EXPECT_EQ(p["host.queries.q.0000000000000007.tput"], 4);
  EXPECT_EQ(p["host.verbs.get.tput"], 4);  // the stand-in's verb is GET too
  EXPECT_EQ(p["host.callers.127_0_0_1.tput"], 3);
  EXPECT_EQ(p["host.callers.10_1_2_3.tput"], 2);
  EXPECT_EQ(Points(*a)[kRate].first, 8);
}

// A query remembers the verb and caller families its last event went to;
// the minute may drop those families (or the query's own) while events of
// the query keep coming, and the next events must land in new families.
TEST(SampleMetrics, FamiliesDroppedAtTheMinuteAreMadeAgain) {
  MetricsSettings cfg;
  cfg.timedDurationFloor = 5'000'000;  // events of 5 ms or less are not timed
  metricsState st(cfg);
  auto add = [&](std::string verb, std::string origin, runtime::Duration d) {
    st.add(*Make([&](Ev& e) {
      e.verb = verb;
      e.origin = origin;
      e.duration = d;
    }));
  };
  for (int64_t sec = 1; sec <= 2; ++sec) {
    add("SET", "10.0.0.2:1", 10ms);
    add("GET", "10.0.0.1:1", 1ms);  // the query now points at families that count nothing
    if (sec == 1) {
      ASSERT_TRUE(st.sample(At(sec)));
    }
  }
  st.minute();  // get and 10_0_0_1 counted nothing: gone; the query stays
  EXPECT_EQ(st.verbs(), 1u);
  EXPECT_EQ(st.callers(), 1u);
  add("GET", "10.0.0.1:2", 10ms);
  auto p = FamilyPoints(*st.sample(At(2)));
  EXPECT_EQ(p["host.verbs.get.tput"], 1);
  EXPECT_EQ(p["host.callers.10_0_0_1.tput"], 1);
  EXPECT_EQ(p["host.queries.q.0000000000000001.tput"], 2);

  st.minute();  // nothing counted since that sample: every family goes
  EXPECT_EQ(st.queries() + st.verbs() + st.callers(), 0u);
  add("GET", "10.0.0.1:2", 10ms);
  p = FamilyPoints(*st.sample(At(3)));
  EXPECT_EQ(p["host.queries.q.0000000000000001.tput"], 1);
  EXPECT_EQ(p["host.verbs.get.tput"], 1);
  EXPECT_EQ(p["host.callers.10_0_0_1.tput"], 1);
}

// The counters that are nearly always 0 for this database, each set on one
// event among plain ones: every family of the event counts it, and the lock
// time only on a timed event.
TEST(SampleMetrics, SeldomCountersReachEveryFamily) {
  struct Case {
    const char* name;
    std::function<void(Ev&)> set;
    std::map<std::string, double> want;  // suffix -> value in each family
  } cases[] = {
      {"lock", [](Ev& e) { e.lock = 3ms; }, {{".lock_time_us", 3000}}},
      {"untimed lock",
       [](Ev& e) {
         e.lock = 3ms;
         e.duration = 1ms;
       },
       {}},
      {"affected", [](Ev& e) { e.affected = 5; }, {{".affected_rows.tput", 5}}},
      {"examined", [](Ev& e) { e.examined = 6; }, {{".rows_examined.tput", 6}}},
      {"warnings", [](Ev& e) { e.warnings = 2; }, {{".warnings.tput", 2}}},
      {"slow", [](Ev& e) { e.slow = true; }, {{".slow.tput", 1}}},
      {"bad index", [](Ev& e) { e.badIndex = true; }, {{".no_good_index.tput", 1}}},
      {"no index", [](Ev& e) { e.noIndex = true; }, {{".no_index.tput", 1}}},
      {"error", [](Ev& e) { e.error = "ERR x"; }, {{".errors.tput", 1}, {".errors.err_x.tput", 1}}},
  };
  for (const auto& c : cases) {
    MetricsSettings cfg;
    cfg.timedDurationFloor = 1'500'000;
    metricsState st(cfg);
    st.add(*Make());
    st.add(*Make(c.set));
    st.add(*Make());
    auto p = FamilyPoints(*st.sample(At(1)));
    for (std::string f : {"host.queries.q.0000000000000001", "host.totals.queries",
                          "host.verbs.get", "host.callers.10_0_0_1"}) {
      const bool timed = std::string(c.name) != "untimed lock";
      std::map<std::string, double> got, want = {{".tput", timed ? 3 : 2}};
      for (const auto& [suffix, v] : c.want) want[suffix] = v;
      for (const auto& [name, v] : p) {
        if (name.starts_with(f + ".") && !name.ends_with("time_us") &&
            !name.ends_with("latency_us")) {
          got[name.substr(f.size())] = v;
        }
        if (name == f + ".lock_time_us") got[".lock_time_us"] = v;
      }
      EXPECT_EQ(got, want) << c.name << " " << f;
    }
  }
}

// A query's events switching between verbs, and between callers, of the
// same length that differ in one byte (first, middle, last): each event in
// its own family, at every length a verb or host may have.
TEST(SampleMetrics, TextsOfOneLengthKeepTheirFamilies) {
  for (size_t n = 1; n <= 20; ++n) {
    const std::string a(n, 'a');
    std::string first = a, middle = a, last = a;
    first.front() = 'f';
    middle[n / 2] = 'm';
    last.back() = 'l';
    metricsState st(MetricsSettings{});
    const std::string texts[] = {a, first, a, middle, a, last, a};
    for (const std::string& t : texts) {
      st.add(*Make([&](Ev& e) {
        e.verb = t;
        e.origin = t + ":1";
      }));
    }
    auto p = FamilyPoints(*st.sample(At(1)));
    std::map<std::string, double> want;
    for (const std::string& t : texts) want[t] += 1;
    for (const auto& [t, count] : want) {
      EXPECT_EQ(p["host.verbs." + t + ".tput"], count) << n << " " << t;
      EXPECT_EQ(p["host.callers." + t + ".tput"], count) << n << " " << t;
    }
  }
}

TEST(SampleMetrics, CallerMetricsCanBeTurnedOff) {
  MetricsSettings cfg;
  cfg.disableCallerMetrics = true;
  metricsState st(cfg);
  st.add(*Make());
  st.sample(At(1));
  EXPECT_EQ(st.callers(), 0u);
}

TEST(SampleMetrics, TaskSendsEachSecondAndDropsIdleFamiliesAtTheMinute) {
  runtime::FakeClock clock;
  runtime::ScopedClock scoped(clock);
  dbstatus::ResetForTest();
  Running r;
  // Nothing counted: OK every second, no sample.
  EXPECT_FALSE(r.Tick(100));
  EXPECT_FALSE(dbstatus::IsAlive());

  r.events->Send(Make());
  r.events->Send(Make([](Ev& e) {
    e.duration = 40ms;
    e.id = 9;
  }));
  auto s = r.Tick(101);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp, 101u);
  EXPECT_EQ(FamilyPoints(*s)["host.totals.queries.tput"], 2);
  EXPECT_EQ(Band(*s, "0020000us_0040000us"), 1);
  EXPECT_TRUE(dbstatus::IsAlive());

  s = r.Tick(102);  // the families stay: a sample with the fixed points only
  ASSERT_TRUE(s);
  EXPECT_TRUE(FamilyPoints(*s).empty());

  r.minutes->Send(At(160));
  EXPECT_FALSE(r.Tick(161));
  EXPECT_FALSE(r.stats->TryRecv());
  EXPECT_EQ(r.Updates(), 4u);
  for (const auto& u : r.updates) EXPECT_EQ(u, "SampleMetrics OK");
}

TEST(SampleMetrics, LastPartialSecondGoesOutWhenEventsClose) {
  runtime::FakeClock clock(runtime::WallTime(std::chrono::milliseconds(500'400)));
  runtime::ScopedClock scoped(clock);
  auto events = runtime::MakeChan<QueryEventPtr>(8);
  auto stats = runtime::MakeChan<tm::Sample>(8);
  auto ticks = runtime::MakeChan<runtime::WallTime>(1);
  auto minutes = runtime::MakeChan<runtime::WallTime>(1);
  for (int i = 0; i < 3; ++i) events->Send(Make());
  events->Close();
  MetricsSettings cfg;
  SampleMetrics(events, stats, ticks, minutes, cfg, nullptr);  // returns at the close
  auto s = stats->TryRecv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp, 501u);
  EXPECT_EQ(FamilyPoints(*s)["host.totals.queries.tput"], 3);
  EXPECT_FALSE(stats->TryRecv());
}

TEST(SampleMetrics, DryRunSendsEverySecondAndOutlivesTheEvents) {
  MetricsSettings cfg;
  cfg.dryRun = true;
  Running r(cfg);
  auto s = r.Tick(5);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Points.size(), 15u);
  EXPECT_EQ(BandSum(*s), 0);
  EXPECT_EQ(Points(*s)[kRate], std::make_pair(0.0, 'd'));
  EXPECT_EQ(Points(*s)[kTrunc], std::make_pair(0.0, 'd'));
  r.events->Close();
  EXPECT_TRUE(r.Tick(6));
}

}  // namespace
}  // namespace qm::dbagent
