// What the wait recorder costs a wait that has already blocked: one load
// with the profiles off; with the block profile on, a walk of the stack and
// one add to the table, with no allocation in either case.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/alloc_count.h"
#include "runtime/waitprof.h"

namespace qm::runtime {
namespace {

// Arg: the block rate in ns (0: off).
void BM_RecordBlockedWait(benchmark::State& state) {
  SetBlockProfileRate(state.range(0));
  const uint64_t before = bench::Allocations();
  for (auto _ : state) detail::RecordBlock(std::chrono::microseconds(50));
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(bench::Allocations() - before) / static_cast<double>(state.iterations()));
  SetBlockProfileRate(0);
}
BENCHMARK(BM_RecordBlockedWait)->Arg(0)->Arg(10);

// A contended lock's record with both profiles on: the stack is taken before
// the wait.
void BM_RecordContendedLock(benchmark::State& state) {
  SetBlockProfileRate(10);
  SetMutexProfileFraction(10);
  for (auto _ : state) {
    detail::WaitSite site(/*lock=*/true);
    site.Finish();
  }
  SetBlockProfileRate(0);
  SetMutexProfileFraction(0);
}
BENCHMARK(BM_RecordContendedLock);

}  // namespace
}  // namespace qm::runtime
