// The metrics path's costs: quantile inserts, the per-second Query and Reset,
// and query events through the metrics state (10 000 query ids, 50 verbs,
// 100 callers), with heap allocations per operation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "dbagent/metrics.h"
#include "perks/quantile/quantile.h"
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

void BM_MetricsEvents(benchmark::State& st) {
  qm::dbagent::MetricsSettings cfg;
  cfg.dbKind = "redis";
  qm::dbagent::metricsState ms(cfg);
  std::vector<qm::proto::query::QueryEventPtr> evs;
  std::mt19937_64 rng(2);
  auto d = Durations(4096);
  for (int i = 0; i < 4096 * 4; ++i) {
    auto e = std::make_shared<qm::testing::queryevent::Event>();
    e->action = "query";
    e->queryId = rng() % 10000 + 1;
    e->verb = "VERB" + std::to_string(rng() % 50);
    e->origin = "10.0." + std::to_string(rng() % 100) + ".1:5000";
    e->duration = qm::runtime::Duration(static_cast<int64_t>(d[i % 4096]));
    evs.push_back(e);
  }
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
BENCHMARK(BM_MetricsEvents);

}  // namespace

BENCHMARK_MAIN();
