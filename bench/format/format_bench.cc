// The cost of a typical message line through AppendFormat, next to the C
// library's snprintf for the same numbers, and of the duration text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "runtime/duration.h"
#include "runtime/format.h"

namespace {

using qm::runtime::AppendFormat;

void BM_AppendFormatLine(benchmark::State& state) {
  std::string out;
  const std::string key = "user:1042";
  std::int64_t n = 0;
  for (auto _ : state) {
    out.clear();
    AppendFormat(out, "conn %s:%d key=%q n=%d ratio=%.2f", "127.0.0.1", 6379, key, ++n, 0.25);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendFormatLine);

// The same figures through snprintf (no quoting), as a yardstick.
void BM_SnprintfLine(benchmark::State& state) {
  char buf[128];
  const std::string key = "user:1042";
  long long n = 0;
  for (auto _ : state) {
    std::snprintf(buf, sizeof(buf), "conn %s:%d key=\"%s\" n=%lld ratio=%.2f", "127.0.0.1", 6379,
                  key.c_str(), ++n, 0.25);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_SnprintfLine);

void BM_FormatShortestFloat(benchmark::State& state) {
  std::string out;
  double v = 0.1;
  for (auto _ : state) {
    out.clear();
    AppendFormat(out, "%v", v);
    v += 1.25;
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatShortestFloat);

void BM_AppendDuration(benchmark::State& state) {
  std::string out;
  qm::runtime::Duration d(1);
  for (auto _ : state) {
    out.clear();
    qm::runtime::AppendDuration(out, d);
    d = d * 3 + qm::runtime::Duration(7);
    if (d.count() > (std::int64_t{1} << 50)) d = qm::runtime::Duration(1);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendDuration);

}  // namespace
BENCHMARK_MAIN();
