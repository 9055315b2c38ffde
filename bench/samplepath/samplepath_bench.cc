// The sample path's cost per query event: the filter chain alone, and the
// whole selection (digest offers, chain, outcomes) with the outcome counters
// reading its outcomes on a task of their own, as in the agent. Twenty query
// ids, as a redis-benchmark mix gives. Run it on one processor (taskset -c N)
// to see the hand-offs as the agent's default of one processor pays them;
// cpu_ns_per_event counts every task of the process.
#include <benchmark/benchmark.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/redis_events.h"
#include "dbagent/prefetch.h"
#include "dbagent/samplechain.h"
#include "dbagent/samplestats.h"
#include "queries/queries.h"
#include "queryagent/trackdigests.h"
#include "runtime/chan.h"
#include "runtime/done.h"
#include "runtime/task.h"
#include "testing/queryevent/queryevent.h"

namespace {

using qm::proto::query::QueryEventPtr;
namespace dbagent = qm::dbagent;
namespace runtime = qm::runtime;

constexpr std::size_t kRun = 1 << 16;  // events per selection run

// `same` events in a row share a query id: 1 interleaves the ids, 64 is what
// a pipeline of one command gives (redis-benchmark runs each test alone).
const std::vector<QueryEventPtr>& Events(std::size_t same = 1) {
  static std::map<std::size_t, std::vector<QueryEventPtr>> cache;
  auto [at, fresh] = cache.try_emplace(same);
  if (!fresh) return at->second;
  at->second = [same] {
    std::vector<QueryEventPtr> evs;
    for (std::size_t i = 0; i < kRun; ++i) {
      auto e = std::make_shared<qm::testing::queryevent::Event>();
      const std::size_t id = (i / same) % 20;
      e->queryId = 0x1000 + id;
      e->digest = "VERB" + std::to_string(id) + " ?";
      e->text = "VERB" + std::to_string(id) + " key:" + std::to_string(i);
      e->duration = runtime::Duration(20'000 + static_cast<std::int64_t>(i % 977));
      evs.push_back(e);
    }
    return evs;
  }();
  return at->second;
}

double processCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The chain the selection runs, per event. Arg: 1 the stand-in events
// (each accessor a call), 0 the capture's own Redis records (their type
// known, as the selection calls it).
void BM_SampleChain(benchmark::State& st) {
  dbagent::SampleSettings s;
  auto chain = *dbagent::NewSampleChain(s);
  static const auto redis = qm::bench::PipelinedRedisEvents(kRun);
  const auto& evs = st.range(0) == 0 ? redis : Events();
  const runtime::WallTime t0 = runtime::GetClock().Now();
  std::size_t i = 0;
  for (auto _ : st) {
    // A new second every 2^19 events.
    const runtime::WallTime now = t0 + std::chrono::seconds(i >> 19);
    dbagent::WithRecordType(*evs[i & (kRun - 1)],
                            [&](const auto& e) { benchmark::DoNotOptimize(chain.Check(now, e)); });
    ++i;
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_SampleChain)->ArgName("standin")->Arg(1)->Arg(0);
BENCHMARK(BM_SampleChain)->ArgName("standin")->Arg(1)->Arg(0)->Iterations(1 << 20);  // callgrind

struct NoCloud : qm::queries::ApiClient, qm::api_client::EventsAPI {
  qm::api_client::Reply BulkCreate(const std::vector<qm::api_client::Query>&) override {
    return {};
  }
  qm::api_client::Reply Create(qm::api_client::Event&) override { return {}; }
};

// Whole runs of the selection over kRun events each. Arg: events in a row
// with the same query id; 0 for the capture's own Redis records in
// pipelined runs of 64 (13 query ids).
void BM_SampleStats(benchmark::State& st) {
  auto cloud = std::make_shared<NoCloud>();
  auto digestTicks = runtime::MakeChan<runtime::WallTime>(0);
  auto digests = *qm::queries::NewDigestQueue(500, 20000, 0, cloud, digestTicks);
  auto samples = runtime::MakeChan<qm::api_client::QuerySample>(102);
  auto outcomes = std::make_shared<qm::queryagent::OutcomeChan>(500);
  auto ticks = runtime::MakeChan<runtime::WallTime>(1);
  auto stats = runtime::MakeChan<qm::core::telemetry::Sample>(1);
  runtime::Done counted;
  runtime::Go("TrackSamplesDigests", [=] {
    qm::queryagent::TrackSamplesDigests(cloud, outcomes, ticks, stats, 1, true);
    counted.Close();
  });
  dbagent::SampleSettings s;
  static const auto redis = qm::bench::PipelinedRedisEvents(kRun);
  const auto& evs = st.range(0) == 0 ? redis : Events(static_cast<std::size_t>(st.range(0)));
  double cpu = 0;
  std::uint64_t allocs = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto in = runtime::MakeChan<QueryEventPtr>(kRun);
    for (const auto& e : evs) in->Send(e);
    in->Close();
    while (samples->TryRecv()) {
    }
    const double c0 = processCpuNs();
    const std::uint64_t a0 = qm::bench::Allocations();
    st.ResumeTiming();
    benchmark::DoNotOptimize(dbagent::SampleStats(in, digests, samples, outcomes, s));
    st.PauseTiming();
    cpu += processCpuNs() - c0;
    allocs += qm::bench::Allocations() - a0;
    st.ResumeTiming();
  }
  outcomes->Close();
  counted.Wait();
  digests->Close();
  digestTicks->Close();
  const double n = static_cast<double>(st.iterations()) * kRun;
  st.SetItemsProcessed(static_cast<std::int64_t>(n));
  st.counters["cpu_ns_per_event"] = cpu / n;
  st.counters["allocs_per_event"] = static_cast<double>(allocs) / n;
}
BENCHMARK(BM_SampleStats)
    ->ArgName("same")
    ->Arg(1)
    ->Arg(64)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// A fixed count for instruction counts under callgrind.
BENCHMARK(BM_SampleStats)
    ->ArgName("same")
    ->Arg(1)
    ->Arg(64)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

}  // namespace
BENCHMARK_MAIN();
