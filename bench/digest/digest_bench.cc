// The Redis digester alone over a realistic mix of commands, in each mode,
// with and without the id cache; the share of the time spent in MD5; and the
// heap allocations per command.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/alloc_count.h"
#include "core/digest/redis/digest.h"
#include "core/ident/ident.h"

namespace {

namespace dr = qm::core::digest::redis;
namespace id = qm::core::ident;

// One command as the RESP decoder hands it over: views into the payload.
struct Command {
  std::string_view name;
  std::vector<std::string_view> args;
};

// Owns the bytes the commands view.
struct Mix {
  std::vector<std::string> store;
  std::vector<Command> cmds;
};

std::string_view Keep(Mix& m, std::string s) {
  m.store.push_back(std::move(s));
  return m.store.back();
}

// Mostly short GET/SET with random keys, some MSET of ten pairs, and a few
// SETs of 100 KB values.
const Mix& TheMix() {
  static const Mix* mix = [] {
    auto* m = new Mix();
    m->store.reserve(1 << 16);  // views stay valid
    std::mt19937_64 rng(42);
    auto key = [&] {
      switch (rng() % 3) {
        case 0:
          return "user:" + std::to_string(rng() % 100000);
        case 1:
          return "session:" + std::to_string(rng() % 1000000) + ":cart";
        default: {
          char hex[17];
          std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(rng()));
          return std::string("obj:") + hex;
        }
      }
    };
    std::string big(100 * 1024, 'v');
    std::string_view bigView = Keep(*m, big);
    for (int i = 0; i < 4096; ++i) {
      int r = static_cast<int>(rng() % 100);
      Command c;
      if (r < 50) {
        c.name = "GET";
        c.args = {Keep(*m, key())};
      } else if (r < 85) {
        c.name = "SET";
        c.args = {Keep(*m, key()), Keep(*m, std::to_string(rng()))};
        if (r < 60) {
          c.args.push_back("EX");
          c.args.push_back("60");
        }
      } else if (r < 97) {
        c.name = "MSET";
        for (int k = 0; k < 10; ++k) {
          c.args.push_back(Keep(*m, key()));
          c.args.push_back(Keep(*m, std::to_string(rng())));
        }
      } else {
        c.name = "SET";
        c.args = {Keep(*m, key()), bigView};
      }
      m->cmds.push_back(std::move(c));
    }
    return m;
  }();
  return *mix;
}

const dr::DigestFlags kModes[] = {dr::DigestAggressive, dr::DigestHexterminator, dr::DigestCmdonly};

// Args: mode index, cache on (1) or off (0).
void BM_DigestMix(benchmark::State& state) {
  const Mix& mix = TheMix();
  dr::DigestFlags mode = kModes[state.range(0)];
  id::IdCache cache;
  dr::Digester d(state.range(1) != 0 ? &cache : nullptr);
  for (const Command& c : mix.cmds) d.Digest(mode, c.name, c.args);  // warm buffers and cache
  std::size_t i = 0;
  std::uint64_t allocs0 = qm::bench::Allocations();
  for (auto _ : state) {
    const Command& c = mix.cmds[i++ % mix.cmds.size()];
    dr::Digested r = d.Digest(mode, c.name, c.args);
    benchmark::DoNotOptimize(r.id);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_cmd"] =
      benchmark::Counter(static_cast<double>(qm::bench::Allocations() - allocs0) /
                         static_cast<double>(state.iterations()));
  if (state.range(1) != 0) {
    double lookups = static_cast<double>(cache.Hits() + cache.Misses());
    state.counters["cache_hit_ratio"] =
        lookups > 0 ? static_cast<double>(cache.Hits()) / lookups : 0;
  }
}
BENCHMARK(BM_DigestMix)->ArgNames({"mode", "cache"})->ArgsProduct({{0, 1, 2}, {0, 1}});

// The MD5 share: the digester without a cache over the mix, against the
// MD5 alone of the digests it made (fixed digests need none).
void BM_Md5Share(benchmark::State& state) {
  const Mix& mix = TheMix();
  dr::DigestFlags mode = kModes[state.range(0)];
  dr::Digester d(nullptr);
  std::vector<std::string> built;  // digests that went through MD5
  for (const Command& c : mix.cmds) {
    dr::Digested r = d.Digest(mode, c.name, c.args);
    if (r.digest.data() != nullptr && mode != dr::DigestCmdonly) built.emplace_back(r.digest);
  }
  using Clock = std::chrono::steady_clock;
  double digestNs = 0, md5Ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const Command& c : mix.cmds) benchmark::DoNotOptimize(d.Digest(mode, c.name, c.args).id);
    auto t1 = Clock::now();
    for (const std::string& s : built) benchmark::DoNotOptimize(id::IDFromString(s));
    auto t2 = Clock::now();
    digestNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    md5Ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mix.cmds.size()));
  state.counters["md5_share"] = digestNs > 0 ? md5Ns / digestNs : 0;
  state.counters["ns_per_md5"] =
      built.empty() ? 0 : md5Ns / static_cast<double>(state.iterations() * built.size());
}
BENCHMARK(BM_Md5Share)->ArgName("mode")->DenseRange(0, 2);

// Single commands, to see the cost of each kind. Args: mode index, kind.
void BM_DigestOne(benchmark::State& state) {
  static const std::string big(100 * 1024, 'v');
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kinds = {
      {"GET", {"user:1234"}},
      {"SET", {"session:991:cart", "12345678901234567890", "EX", "60"}},
      {"MSET", {"k:1", "v", "k:2", "v", "k:3", "v", "k:4", "v", "k:5", "v"}},
      {"SET", {"obj:5f3a9c", big}},
  };
  const auto& [name, args] = kinds[state.range(1)];
  dr::DigestFlags mode = kModes[state.range(0)];
  dr::Digester d;
  for (auto _ : state) benchmark::DoNotOptimize(d.Digest(mode, name, args).id);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DigestOne)->ArgNames({"mode", "kind"})->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}});

// redis-benchmark's default test mix as the agent sees it: each test is a
// run of one command (pipelined, from every client) with random keys and
// its own key and value shapes. Per command: the digest and the sample
// text the event record writes, in the agent's default mode with the
// task's id cache. Arg: the test (kBenchTests order), or -1 for all of
// them in turn.
struct BenchTest {
  const char* name;
  // The arguments; '#' stands for a random twelve-digit number.
  std::vector<std::string> args;
};
const std::vector<BenchTest> kBenchTests = {
    {"SET", {"key:#", "VXK"}},
    {"GET", {"key:#"}},
    {"INCR", {"counter:#"}},
    {"LPUSH", {"mylist", "VXK"}},
    {"RPUSH", {"mylist", "VXK"}},
    {"LPOP", {"mylist"}},
    {"RPOP", {"mylist"}},
    {"SADD", {"myset", "element:#"}},
    {"HSET", {"myhash", "element:#", "VXK"}},
    {"SPOP", {"myset"}},
    {"ZADD", {"myzset", "#", "element:#"}},
    {"LRANGE", {"mylist", "0", "99"}},
    {"MSET", {"key:#", "VXK", "key:#", "VXK", "key:#", "VXK", "key:#", "VXK", "key:#", "VXK",
              "key:#", "VXK", "key:#", "VXK", "key:#", "VXK", "key:#", "VXK", "key:#", "VXK"}},
};

// kPerTest commands of each test, one test after the other.
constexpr std::size_t kPerTest = 1024;
const Mix& BenchMix(int test) {
  static std::vector<std::unique_ptr<Mix>> made(kBenchTests.size() + 1);
  std::unique_ptr<Mix>& m = made[static_cast<std::size_t>(test + 1)];
  if (m) return *m;
  m = std::make_unique<Mix>();
  m->store.reserve(kPerTest * kBenchTests.size() * 24);  // views stay valid
  std::mt19937_64 rng(7);
  for (std::size_t t = 0; t < kBenchTests.size(); ++t) {
    if (test >= 0 && t != static_cast<std::size_t>(test)) continue;
    for (std::size_t i = 0; i < kPerTest; ++i) {
      Command c;
      c.name = kBenchTests[t].name;
      for (const std::string& a : kBenchTests[t].args) {
        std::string v = a;
        if (auto at = v.find('#'); at != std::string::npos) {
          char num[13];
          std::snprintf(num, sizeof num, "%012llu",
                        static_cast<unsigned long long>(rng() % 100000));
          v.replace(at, 1, num);
        }
        c.args.push_back(Keep(*m, v));
      }
      m->cmds.push_back(std::move(c));
    }
  }
  return *m;
}

void BM_DigestBenchTest(benchmark::State& state) {
  const Mix& mix = BenchMix(static_cast<int>(state.range(0)));
  dr::Digester d;
  std::vector<char> text(4096);
  // As the record does: the digest first, then the text after it.
  auto one = [&](const Command& c) {
    dr::Digested r = d.Digest(dr::DigestAggressive, c.name, c.args);
    char* out = dr::CopyText(text.data(), r.digest.substr(0, 256));
    const dr::JoinedWords joined{c.name, c.args};
    if (!r.credentials && joined.Trimmed()) {
      const std::size_t n = joined.Size();
      if (n <= text.size() - 256) benchmark::DoNotOptimize(joined.Write(out));
    }
    benchmark::DoNotOptimize(r.id);
  };
  for (const Command& c : mix.cmds) one(c);  // warm buffers and cache
  std::size_t i = 0;
  std::uint64_t allocs0 = qm::bench::Allocations();
  for (auto _ : state) {
    one(mix.cmds[i]);
    if (++i == mix.cmds.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) < 0 ? "all" : kBenchTests[state.range(0)].name);
  state.counters["allocs_per_cmd"] =
      benchmark::Counter(static_cast<double>(qm::bench::Allocations() - allocs0) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DigestBenchTest)->ArgName("test")->DenseRange(-1, 12);
// A fixed count for instruction counts under callgrind: each test's commands
// four times.
BENCHMARK(BM_DigestBenchTest)->ArgName("test")->DenseRange(-1, 12)->Iterations(kPerTest * 4);

void BM_IDFromString(benchmark::State& state) {
  std::string s = "mset k? ? k? ? k? ?";
  for (auto _ : state) benchmark::DoNotOptimize(id::IDFromString(s));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IDFromString);

void BM_IdCacheHit(benchmark::State& state) {
  id::IdCache cache;
  std::string s = "mset k? ? k? ? k? ?";
  cache.ID(s);
  for (auto _ : state) benchmark::DoNotOptimize(cache.ID(s));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdCacheHit);

}  // namespace

BENCHMARK_MAIN();
