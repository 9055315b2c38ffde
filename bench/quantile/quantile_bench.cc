// A family's second of durations, drawn fresh every second from a large
// pool: inserts, one Query, a Reset. Values repeated every iteration let the
// branch predictor learn a comparison sort's path, which real traffic never
// does, so these figures are the ones to compare sorts by.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "perks/quantile/orders_test_util.h"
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

// One long stream in each order of the tests, up to 10 M values: the summary
// should stay as small, and an insert as cheap, in every order and at every
// count. "entries" is the summary at the end, "most" the largest it was
// along the way (looked at every 64 values, less often than it can change),
// "allocs" the allocations of a whole stream, "rank_error" how far the
// answer's rank lies from 0.99 n, over n (the bound is epsilon / 4).
void BM_Order(benchmark::State& st, const q::testutil::Order& order) {
  const auto n = static_cast<size_t>(st.range(0));
  const std::vector<double> values = order.values(n, 1);
  size_t entries = 0, most = 0;
  std::uint64_t allocs = 0;
  double answer = 0;
  for (auto _ : st) {
    const std::uint64_t before = qm::bench::Allocations();
    q::Stream s = q::NewTargeted({0.99});
    s.SetEpsilon(static_cast<double>(st.range(1)) / 1000);
    for (size_t i = 0; i < n; ++i) {
      s.Insert(values[i]);
      if ((i & 63) == 0) most = std::max(most, s.Summary().size());
    }
    answer = s.Query(0.99);
    benchmark::DoNotOptimize(answer);
    entries = s.Summary().size();
    most = std::max(most, entries);
    allocs = qm::bench::Allocations() - before;
  }
  st.counters["entries"] = static_cast<double>(entries);
  st.counters["most"] = static_cast<double>(most);
  st.counters["allocs"] = static_cast<double>(allocs);
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const auto below = static_cast<double>(
      std::lower_bound(sorted.begin(), sorted.end(), answer) - sorted.begin());
  const auto atMost = static_cast<double>(
      std::upper_bound(sorted.begin(), sorted.end(), answer) - sorted.begin());
  const double t = 0.99 * static_cast<double>(n);
  const double off = atMost < t ? t - atMost : below + 1 > t ? below + 1 - t : 0;
  st.counters["rank_error"] = off / static_cast<double>(n);
  st.counters["per_insert"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

const bool kOrdersRegistered = [] {
  for (const q::testutil::Order& order : q::testutil::Orders()) {
    std::string name = std::string("BM_Order/") + order.name;
    for (char& c : name) c = c == ' ' ? '_' : c;
    benchmark::RegisterBenchmark(name.c_str(), BM_Order, order)
        ->ArgsProduct({{1000000, 3000000, 10000000}, {10, 1}})
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
