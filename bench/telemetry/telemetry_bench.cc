// The metrics path's costs: quantile inserts, the per-second Query and Reset,
// and query events through the metrics state and through the whole task
// (a spread mix of many queries and a pipelined one of a few), with heap
// allocations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/redis_events.h"
#include "dbagent/metrics.h"
#include "perks/quantile/quantile.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "testing/queryevent/queryevent.h"

namespace {

using namespace std::chrono_literals;
namespace q = qm::perks::quantile;

std::vector<double> Durations(size_t n) {
  std::mt19937_64 rng(1);
  std::exponential_distribution<double> ex(1.0 / 200000);
  std::vector<double> v(n);
  for (auto& x : v) x = std::floor(ex(rng)) + 1000;
  return v;
}

void BM_QuantileInsert(benchmark::State& st) {
  auto v = Durations(1 << 16);
  q::Stream s = q::NewTargeted({0.99});
  s.SetEpsilon(st.range(0) == 0 ? 0.01 : 0.001);
  size_t i = 0;
  for (auto _ : st) {
    s.Insert(v[i++ & 0xffff]);
    if ((i & 0x3fff) == 0) s.Reset();
  }
}
BENCHMARK(BM_QuantileInsert)->Arg(0)->Arg(1);

// One second of a family: n values, Query, Reset; allocations per second
// once warm.
void BM_QuantileSecond(benchmark::State& st) {
  auto v = Durations(static_cast<size_t>(st.range(0)));
  q::Stream s = q::NewTargeted({0.99});
  s.SetEpsilon(0.001);
  for (int warm = 0; warm < 3; ++warm) {
    for (double x : v) s.Insert(x);
    s.Query(0.99);
    s.Reset();
  }
  auto a0 = qm::bench::Allocations();
  for (auto _ : st) {
    for (double x : v) s.Insert(x);
    benchmark::DoNotOptimize(s.Query(0.99));
    s.Reset();
  }
  st.counters["allocs_per_second"] =
      static_cast<double>(qm::bench::Allocations() - a0) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_QuantileSecond)->Arg(100)->Arg(10000)->Arg(100000);

// Query events made once, in one of two mixes:
//  0 spread: 10 000 query ids, 50 verbs and 100 callers, each event drawn
//    at random;
//  1 pipelined: what redis-benchmark's default test mix sends with -P 64,
//    13 commands (one query id and verb each) from one client host, each
//    reply ending a run of 64 events of one command.
const std::vector<qm::proto::query::QueryEventPtr>& Events(int mix) {
  static const auto make = [](int which) {
    std::vector<qm::proto::query::QueryEventPtr> evs;
    std::mt19937_64 rng(2);
    auto d = Durations(4096);
    const char* verbs[] = {"SET",  "GET",  "INCR", "LPUSH", "RPUSH",  "LPOP", "RPOP",
                           "SADD", "HSET", "SPOP", "ZADD",  "LRANGE", "MSET"};
    for (int i = 0; i < 4096 * 16; ++i) {
      auto e = std::make_shared<qm::testing::queryevent::Event>();
      e->action = "query";
      if (which == 0) {
        e->queryId = rng() % 10000 + 1;
        e->verb = "VERB" + std::to_string(rng() % 50);
        e->origin = "10.0." + std::to_string(rng() % 100) + ".1:5000";
      } else {
        const auto cmd = static_cast<std::uint64_t>(i / 64) % 13;
        e->queryId = cmd * 0x9e3779b97f4a7c15ULL + 1;
        e->verb = verbs[cmd];
        e->origin = "127.0.0.1:" + std::to_string(40000 + (i / 64) % 50);
      }
      e->duration = qm::runtime::Duration(static_cast<int64_t>(d[i % 4096]));
      evs.push_back(e);
    }
    return evs;
  };
  static const std::vector<qm::proto::query::QueryEventPtr> made[2] = {make(0), make(1)};
  return made[mix];
}

qm::dbagent::MetricsSettings RedisSettings() {
  qm::dbagent::MetricsSettings cfg;
  cfg.dbKind = "redis";
  return cfg;
}

// The per-event steps alone; the argument is the mix.
void BM_MetricsEvents(benchmark::State& st) {
  qm::dbagent::MetricsSettings cfg = RedisSettings();
  qm::dbagent::metricsState ms(cfg);
  const auto& evs = Events(static_cast<int>(st.range(0)));
  for (const auto& e : evs) ms.add(*e);
  ms.sample(qm::runtime::WallTime(1s));
  size_t i = 0;
  auto a0 = qm::bench::Allocations();
  for (auto _ : st) ms.add(*evs[i++ % evs.size()]);
  st.counters["allocs_per_event"] =
      static_cast<double>(qm::bench::Allocations() - a0) / static_cast<double>(st.iterations());
  st.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MetricsEvents)->Arg(0)->Arg(1);

// The task's fold of its bursts (256 events each) as the capture makes the
// events: Redis records in pipelined runs, four families each, cold in the
// cache (48 MiB of them). Per event, the queue aside.
void BM_MetricsRedisBurst(benchmark::State& st) {
  qm::dbagent::MetricsSettings cfg = RedisSettings();
  qm::dbagent::metricsState ms(cfg);
  static const auto bursts = [] {
    const auto evs = qm::bench::PipelinedRedisEvents(1 << 18);
    std::vector<std::vector<qm::proto::query::QueryEventPtr>> out;
    for (std::size_t i = 0; i < evs.size(); i += 256) {
      out.emplace_back(evs.begin() + static_cast<std::ptrdiff_t>(i),
                       evs.begin() + static_cast<std::ptrdiff_t>(i + 256));
    }
    return out;
  }();
  for (const auto& b : bursts) ms.addBatch(b);
  ms.sample(qm::runtime::WallTime(1s));
  std::size_t i = 0;
  for (auto _ : st) {
    ms.addBatch(bursts[i++ % bursts.size()]);
    if (i % bursts.size() == 0) ms.sample(qm::runtime::WallTime(1s));
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * 256);
}
BENCHMARK(BM_MetricsRedisBurst);
BENCHMARK(BM_MetricsRedisBurst)->Iterations(1 << 12);  // for callgrind

// Whole seconds: n events of the spread mix, then the second's Sample
// (every family queried, reset and named), with the minute sweep every 60
// seconds. The rate is of events, the per-second work included.
void BM_MetricsSecond(benchmark::State& st) {
  qm::dbagent::MetricsSettings cfg = RedisSettings();
  qm::dbagent::metricsState ms(cfg);
  const auto& evs = Events(0);
  const auto n = static_cast<size_t>(st.range(0));
  size_t i = 0;
  int64_t second = 1;
  auto oneSecond = [&] {
    for (size_t k = 0; k < n; ++k) ms.add(*evs[i++ % evs.size()]);
    benchmark::DoNotOptimize(ms.sample(qm::runtime::WallTime(std::chrono::seconds(second))));
    if (++second % 60 == 0) ms.minute();
  };
  for (int warm = 0; warm < 3; ++warm) oneSecond();
  auto a0 = qm::bench::Allocations();
  for (auto _ : st) oneSecond();
  const double events = static_cast<double>(st.iterations()) * static_cast<double>(n);
  st.counters["allocs_per_event"] = static_cast<double>(qm::bench::Allocations() - a0) / events;
  st.counters["events_per_second"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MetricsSecond)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond);

// The task as the agent runs it: events through its blocking queue (the
// agent's capacity of 1024) from another thread, a tick every 100 000
// events, the Samples taken by a drain task. Wall time, queue included.
// The argument paces the producer (ns of work before each send, as a
// capture that makes an event every so often): 0 keeps the queue full, a
// pace slower than the task lets it run dry, so each send may find the
// task asleep.
void BM_MetricsTask(benchmark::State& st) {
  const auto& evs = Events(1);
  auto events = qm::runtime::MakeChan<qm::proto::query::QueryEventPtr>(1024);
  auto stats = qm::runtime::MakeChan<qm::core::telemetry::Sample>(400);
  auto ticks = qm::runtime::MakeChan<qm::runtime::WallTime>(1);
  auto minutes = qm::runtime::MakeChan<qm::runtime::WallTime>(1);
  const qm::dbagent::MetricsSettings cfg = RedisSettings();
  qm::runtime::Task drain = qm::runtime::Go("drain", [stats] {
    while (stats->Recv()) {
    }
  });
  qm::runtime::Task task = qm::runtime::Go(
      "metrics", [&] { qm::dbagent::SampleMetrics(events, stats, ticks, minutes, cfg, nullptr); });
  size_t i = 0;
  int64_t second = 1;
  const auto pace = std::chrono::nanoseconds(st.range(0));
  for (auto _ : st) {
    if (pace.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + pace;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    events->Send(evs[i++ % evs.size()]);
    if (i % 100000 == 0) ticks->TrySend(qm::runtime::WallTime(std::chrono::seconds(second++)));
  }
  events->Close();
  task.Join();
  stats->Close();
  drain.Join();
  st.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MetricsTask)->Arg(0)->Arg(1000)->Arg(1500)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
