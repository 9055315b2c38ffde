// Channel and Select costs: the unbuffered hand-off, a hot buffered queue
// drained one value at a time against batch drains, a Select over ready
// channels, and many senders into one batch receiver (the query events).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/chan.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "runtime/ticketchan.h"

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

// Senders (arg 0) each put kPerSender shared records on one queue of 1024,
// one value per send as a reply with one command does, doing arg 1 rounds
// of busy work before each; one receiver takes batches of 64, as the
// fan-out does. Time runs from the start of the senders until the receiver
// has the last value.
constexpr int64_t kPerSender = 200000;

template <class Q>
std::shared_ptr<Q> MakeQueue(size_t cap);
template <>
std::shared_ptr<Chan<std::shared_ptr<int>>> MakeQueue(size_t cap) {
  return MakeChan<std::shared_ptr<int>>(cap);
}
template <>
std::shared_ptr<TicketChan<std::shared_ptr<int>>> MakeQueue(size_t cap) {
  return MakeTicketChan<std::shared_ptr<int>>(cap);
}

template <class Q>
void BM_ManySendersOneReceiver(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  const int64_t work = state.range(1);
  uint64_t waits = 0;
  for (auto _ : state) {
    auto q = MakeQueue<Q>(1024);
    std::atomic<bool> go{false};
    Task rx = Go("bench-rx", [q] {
      std::vector<std::shared_ptr<int>> out;
      out.reserve(64);
      while (q->RecvBatch(out, 64) > 0) out.clear();
    });
    std::vector<Task> tx;
    for (int s = 0; s < senders; ++s) {
      tx.push_back(Go("bench-tx", [&] {
        while (!go.load(std::memory_order_acquire)) {
        }
        // Records of their own, as events are: the receiver's drop of a
        // reference touches only the sender's count.
        std::vector<std::shared_ptr<int>> records(4096);
        for (auto& r : records) r = std::make_shared<int>(1);
        std::vector<std::shared_ptr<int>> one(1);
        for (int64_t i = 0; i < kPerSender; ++i) {
          for (int64_t w = 0; w < work; ++w) benchmark::DoNotOptimize(w);
          one[0] = records[i & 4095];
          q->SendAll(one);
        }
      }));
    }
    const auto before = ContentionStats();
    const auto t0 = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (Task& t : tx) t.Join();
    q->Close();
    rx.Join();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    waits += ContentionStats().chan_waits - before.chan_waits;
  }
  const double items = static_cast<double>(state.iterations()) * senders * kPerSender;
  state.SetItemsProcessed(static_cast<int64_t>(items));
  // Blocked waits (receiver sleeps and sender stalls) per 1000 values.
  state.counters["waits_per_1k"] = benchmark::Counter(1000.0 * static_cast<double>(waits) / items);
}
BENCHMARK(BM_ManySendersOneReceiver<Chan<std::shared_ptr<int>>>)
    ->ArgsProduct({{1, 4}, {0, 2000}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManySendersOneReceiver<TicketChan<std::shared_ptr<int>>>)
    ->ArgsProduct({{1, 4}, {0, 2000}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::runtime

BENCHMARK_MAIN();
