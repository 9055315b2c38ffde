// The cloud's configuration answer decoded as the configuration step does:
// every name checked, only the wanted ones kept. The time per name should
// not grow with the answer (items/s flat from 10 000 to 300 000 names).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <string_view>

#include "api-client/client.h"
#include "runtime/format.h"

namespace {

std::string answer(int names) {
  std::string out = "{";
  for (int i = 0; i < names; ++i) {
    if (i > 0) out += ',';
    out += qm::runtime::Format("\"k%x\":\"1\"", i);
  }
  return out + ",\"max-conn\":\"100\"}";
}

void BM_DecodeConfigAnswer(benchmark::State& state) {
  const std::string body = answer(static_cast<int>(state.range(0)));
  const auto wanted = [](std::string_view n) { return n == "max-conn"; };
  for (auto _ : state) {
    std::map<std::string, std::string> got;
    auto st = qm::api_client::DecodeTextObject(body, wanted, &got);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(got.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeConfigAnswer)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
