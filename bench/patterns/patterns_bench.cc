// The cost of the sample-filter patterns per event: a blacklist search over
// a valid text (the validity scan in front of RE2) and over one holding a
// byte that is not UTF-8 (scan, repair into the filter's buffer, search),
// with the heap allocations each takes in steady state.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/alloc_count.h"
#include "queryagent/filter/pattern/pattern.h"
#include "queryagent/filter/pattern/text.h"
#include "runtime/strings.h"
#include "testing/queryevent/queryevent.h"

namespace {

using namespace qm::queryagent::filter;

std::string commandText(bool valid) {
  std::string t = "SET user:1042:profile ";
  while (t.size() < 200) t += "{\"name\":\"caf\xc3\xa9\",\"n\":1042}";
  if (!valid) t[100] = '\xff';
  return t;
}

void BM_BlacklistCheck(benchmark::State& state) {
  auto f = *pattern::New("", "SET.*secret");
  qm::testing::queryevent::Event e;
  e.text = commandText(state.range(0) == 1);
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const std::uint64_t before = qm::bench::Allocations();
    benchmark::DoNotOptimize(f->Check({}, e, kSample));
    allocs += qm::bench::Allocations() - before;
  }
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.SetLabel(state.range(0) == 1 ? "valid" : "one stray byte");
}
BENCHMARK(BM_BlacklistCheck)->Arg(1)->Arg(0);

void BM_ValidUTF8(benchmark::State& state) {
  const std::string t = commandText(true);
  for (auto _ : state) benchmark::DoNotOptimize(qm::runtime::ValidUTF8(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_ValidUTF8);

}  // namespace

BENCHMARK_MAIN();
