// A family's second of durations, drawn fresh every second from a large
// pool: inserts, one Query, a Reset. Values repeated every iteration let the
// branch predictor learn a comparison sort's path, which real traffic never
// does, so these figures are the ones to compare sorts by.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "perks/quantile/quantile.h"

namespace {

namespace q = qm::perks::quantile;

constexpr size_t kPool = 1 << 20;

const std::vector<double>& Pool() {
  static const std::vector<double> pool = [] {
    std::mt19937_64 rng(1);
    std::exponential_distribution<double> ex(1.0 / 200000);
    std::vector<double> v(kPool);
    for (auto& x : v) x = std::floor(ex(rng)) + 1000;
    return v;
  }();
  return pool;
}
// Drawn before any benchmark runs, so no case's cost includes it.
const std::vector<double>& kDrawn = Pool();

void BM_FreshSecond(benchmark::State& st) {
  const auto& pool = Pool();
  const auto n = static_cast<size_t>(st.range(0));
  q::Stream s = q::NewTargeted({0.99});
  size_t j = 0;
  for (auto _ : st) {
    for (size_t i = 0; i < n; ++i) s.Insert(pool[j++ & (kPool - 1)]);
    benchmark::DoNotOptimize(s.Query(0.99));
    s.Reset();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(BM_FreshSecond)->Arg(20)->Arg(100)->Arg(300)->Arg(5000)->Arg(50000);

// The same seconds with the values in runs of `run` equal ones, as the
// commands of a pipeline share one duration (64 with redis-benchmark -P 64);
// a run of 1 is the distinct shape. The fixed counts are for callgrind: its
// instructions per insert are the function's over iterations times n.
void BM_RunsSecond(benchmark::State& st) {
  const auto& pool = Pool();
  const auto n = static_cast<size_t>(st.range(0));
  const auto run = static_cast<size_t>(st.range(1));
  q::Stream s = q::NewTargeted({0.99});
  s.SetEpsilon(static_cast<double>(st.range(2)) / 1000);
  size_t j = 0;
  for (auto _ : st) {
    for (size_t i = 0; i < n; ++i) {
      s.Insert(pool[(j / run) & (kPool - 1)]);
      ++j;
    }
    benchmark::DoNotOptimize(s.Query(0.99));
    s.Reset();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(BM_RunsSecond)->ArgsProduct({{5000, 50000}, {1, 64}, {10, 1}});
BENCHMARK(BM_RunsSecond)->ArgsProduct({{50000}, {1, 64}, {10, 1}})->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
