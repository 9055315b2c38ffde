// Cost of a log line: written to a writer that drops it, and filtered out.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "log/log.h"

namespace {

using namespace qm;

// Reports the whole line as written but keeps nothing, so the benchmarks time only the logger's
// own formatting and dispatch.
class nullWriter : public log::Writer {
 public:
  qm::runtime::Result<std::size_t> Write(std::string_view line) override { return line.size(); }
};

void BM_WrittenLine(benchmark::State& state) {
  log::ScopedOutput use(std::make_shared<nullWriter>());
  log::SetLevel(4);
  std::int64_t i = 0;
  for (auto _ : state)
    log::Printf("query %016x took %d us from %s", 0xabcdefULL, ++i, "10.0.0.1:6379");
  state.SetItemsProcessed(state.iterations());
}
// ThreadRange runs with 1, 2 and 4 threads sharing the same logger and writer.
BENCHMARK(BM_WrittenLine)->ThreadRange(1, 4);

void BM_FilteredLine(benchmark::State& state) {
  log::ScopedOutput use(std::make_shared<nullWriter>());
  log::SetLevel(4);
  std::string addr = "10.0.0.1:6379";
  std::int64_t i = 0;
  // Unlike the written case, the address is a std::string. It is still passed for every line, even
  // though the line is filtered out.
  for (auto _ : state) log::Debugf("query %016x took %d us from %s", 0xabcdefULL, ++i, addr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredLine);

void BM_FileLine(benchmark::State& state) {
  char tmpl[] = "/tmp/qm_log_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string dir = tmpl;
  // The file rotates at MaxSize with two backups kept, so long runs don't fill the temporary
  // directory.
  log::logfile::Options opts{.MaxSize = 1000000, .MaxBackups = 2};
  // The previous output is kept so it can be put back after the loop.
  auto prev = log::SetOutput(nullptr);
  if (!log::UseLogfile(dir + "/bench.log", &opts)) {
    state.SkipWithError("log file failed");
    return;
  }
  log::SetLevel(4);
  std::int64_t i = 0;
  for (auto _ : state)
    log::Printf("query %016x took %d us from %s", 0xabcdefULL, ++i, "10.0.0.1:6379");
  state.SetItemsProcessed(state.iterations());
  log::SetOutput(prev);
  // Removes the temporary directory with the log file and its backups.
  std::string cmd = "rm -rf " + dir;
  (void)std::system(cmd.c_str());
}
BENCHMARK(BM_FileLine);

}  // namespace

BENCHMARK_MAIN();
