// Channel and Select costs: the unbuffered hand-off, a hot buffered queue
// drained one value at a time against batch drains, and a Select over ready
// channels.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/chan.h"
#include "runtime/select.h"
#include "runtime/task.h"

namespace qm::runtime {
namespace {

void BM_UnbufferedHandOff(benchmark::State& state) {
  auto ch = MakeChan<int64_t>(0);
  Task rx = Go("bench-rx", [ch] {
    while (ch->Recv()) {
    }
  });
  int64_t i = 0;
  for (auto _ : state) ch->Send(i++);
  ch->Close();
  rx.Join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnbufferedHandOff)->UseRealTime();

// Arg 0: Recv per value; otherwise RecvBatch with that many at most.
void BM_BufferedQueue(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(0));
  auto ch = MakeChan<int64_t>(1024);
  Task rx = Go("bench-rx", [ch, batch] {
    if (batch == 0) {
      while (ch->Recv()) {
      }
      return;
    }
    std::vector<int64_t> out;
    out.reserve(batch);
    while (ch->RecvBatch(out, batch) > 0) out.clear();
  });
  auto before = ContentionStats();
  int64_t i = 0;
  for (auto _ : state) ch->Send(i++);
  ch->Close();
  rx.Join();
  auto after = ContentionStats();
  state.SetItemsProcessed(state.iterations());
  // Blocked waits (receiver sleeps and sender stalls) per 1000 values.
  state.counters["waits_per_1k"] =
      benchmark::Counter(1000.0 * static_cast<double>(after.chan_waits - before.chan_waits) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_BufferedQueue)->Arg(0)->Arg(16)->Arg(256)->UseRealTime();

void BM_SelectReady(benchmark::State& state) {
  auto a = MakeChan<int64_t>(1);
  auto b = MakeChan<int64_t>(1);
  a->Send(1);
  b->Send(2);
  Done stop;
  for (auto _ : state) {
    Select sel;
    sel.Recv(a, [&](std::optional<int64_t> v) { a->TrySend(*v); });
    sel.Recv(b, [&](std::optional<int64_t> v) { b->TrySend(*v); });
    sel.OnDone(stop);
    benchmark::DoNotOptimize(sel.Wait());
  }
}
BENCHMARK(BM_SelectReady);

}  // namespace
}  // namespace qm::runtime

BENCHMARK_MAIN();
