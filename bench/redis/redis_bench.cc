// Commands decoded, digested and turned into query events per second by
// the Redis connection handler, for a realistic mix of requests; the share
// of time spent in MD5 and the allocations per command (counted through
// the global operator new, so the event record itself shows as one).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "core/ident/ident.h"
#include "proto/redis/conn.h"
#include "runtime/task.h"

namespace {

using namespace qm;
using proto::pcap::pkt::PacketTime;
using proto::pcap::pkt::TcpPacket;
using proto::redis::RedisConnectionState;
using proto::tcp::sniffer::TcpReader;
using proto::tcp::sniffer::tcpStream;

std::string Cmd(const std::vector<std::string>& words) {
  std::string s = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& w : words) s += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  return s;
}

// A request: its segments' payloads and how many commands they hold.
struct Request {
  std::vector<std::string> segments;
  int commands = 1;
};

TcpPacket Segment(const std::string& payload, uint32_t seq) {
  TcpPacket p;
  p.IsIPv4 = true;
  p.SrcAddr0 = 0x0100007F;
  p.DstAddr0 = 0x0100007F;
  p.Source = 40000;
  p.Dest = 6379;
  p.Seq = seq;
  p.AckSeq = 1;
  p.IsRequest = true;
  p.Payload = payload;
  return p;
}

// MD5 cost of one query id, measured once.
double Md5Nanos() {
  static const double ns = [] {
    const std::string text = "set user:? ? ex ?";
    constexpr int kRounds = 200000;
    uint64_t sink = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) sink += core::ident::IDFromString(text) + i;
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sink);
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
  }();
  return ns;
}

// Where the events go: drained on the handler's own task after each reply,
// or taken by a consumer task in batches as the fan-out takes them (the
// events are then released on another core, as in the agent).
enum class Consumer { kSameTask, kOtherTask };

// Feeds each request as the reassembly would (the first segment alone,
// then everything once the rest has come), sends its events with the
// reply, and drains the queue.
void Run(benchmark::State& state, const std::vector<Request>& reqs,
         Consumer consumer = Consumer::kSameTask) {
  auto events = runtime::MakeTicketChan<proto::query::QueryEventPtr>(1024);
  runtime::Task drain;
  if (consumer == Consumer::kOtherTask) {
    drain = runtime::Go("bench-consumer", [events] {
      std::vector<proto::query::QueryEventPtr> got;
      got.reserve(64);
      while (events->RecvBatch(got, 64) > 0) {
        benchmark::DoNotOptimize(got.data());
        got.clear();
      }
    });
  }
  RedisConnectionState h(events);
  h.OnClear();
  std::vector<proto::query::QueryEventPtr> batch;
  batch.reserve(1024);
  PacketTime t = PacketTime(std::chrono::seconds(1700000000));
  tcpStream s;
  s.packets.reserve(128);
  uint32_t seq = 1;
  size_t i = 0;
  int64_t commands = 0;
  int64_t bytes = 0;
  const double md5 = Md5Nanos();
  auto& cache = core::ident::TaskIdCache();  // the handler's: it runs on this task
  const uint64_t misses0 = cache.Misses();
  const uint64_t allocs0 = qm::bench::Allocations();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const Request& r = reqs[i++ % reqs.size()];
    s.packets.clear();
    for (const std::string& seg : r.segments) {
      s.packets.push_back(Segment(seg, seq));
      seq += static_cast<uint32_t>(seg.size());
      bytes += static_cast<int64_t>(seg.size());
      if (s.packets.size() == 1 && r.segments.size() > 1) {
        TcpReader first(s);
        h.OnRequest(t, &first);
      }
    }
    t += std::chrono::microseconds(50);
    TcpReader reader(s);
    h.OnRequest(t, &reader);
    h.OnResponse(t + std::chrono::microseconds(120), nullptr);
    if (consumer == Consumer::kSameTask) {
      batch.clear();
      while (auto e = events->TryRecv()) batch.push_back(std::move(*e));
      benchmark::DoNotOptimize(batch.data());
    }
    commands += r.commands;
  }
  if (consumer == Consumer::kOtherTask) {
    events->Close();
    drain.Join();
  }
  state.SetItemsProcessed(commands);
  state.SetBytesProcessed(bytes);
  const double cmds = static_cast<double>(std::max<int64_t>(commands, 1));
  state.counters["allocs_per_cmd"] = static_cast<double>(qm::bench::Allocations() - allocs0) / cmds;
  const double md5s = static_cast<double>(cache.Misses() - misses0);
  state.counters["md5_per_cmd"] = md5s / cmds;
  // Share of the handler's time spent in MD5: the MD5s it ran times the
  // measured cost of one, over the time per command.
  const double elapsedNs = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
          .count());
  state.counters["md5_time_share"] = elapsedNs > 0 ? md5s * md5 / elapsedNs : 0;
}

std::string RandomKey(std::mt19937& rng, const char* prefix) {
  return prefix + std::to_string(rng() % 1000000);
}

std::vector<Request> ShortGetSet() {
  std::mt19937 rng(1);
  std::vector<Request> reqs;
  for (int k = 0; k < 4096; ++k) {
    if (k % 3 == 0) {
      reqs.push_back({{Cmd({"SET", RandomKey(rng, "user:"), std::string(16 + rng() % 48, 'v')})}});
    } else {
      reqs.push_back({{Cmd({"GET", RandomKey(rng, "user:")})}});
    }
  }
  return reqs;
}

// Keys of letters only keep their whole text in the digest, so every key
// is a digest of its own: far more distinct digests than the id cache
// holds, the worst case for MD5.
std::vector<Request> DistinctDigests() {
  std::mt19937 rng(4);
  std::vector<Request> reqs;
  for (int k = 0; k < 65536; ++k) {
    std::string key;
    for (int j = 0; j < 10; ++j) key.push_back(static_cast<char>('a' + rng() % 26));
    reqs.push_back({{Cmd({"GET", key})}});
  }
  return reqs;
}

std::vector<Request> Mset() {
  std::mt19937 rng(2);
  std::vector<Request> reqs;
  for (int k = 0; k < 1024; ++k) {
    std::vector<std::string> w = {"MSET"};
    for (int j = 0; j < 10; ++j) {
      w.push_back(RandomKey(rng, "k:"));
      w.push_back(std::string(32, 'x'));
    }
    reqs.push_back({{Cmd(w)}});
  }
  return reqs;
}

std::vector<Request> Pipelined() {
  std::vector<Request> reqs;
  for (const Request& r : ShortGetSet()) {
    if (reqs.empty() || reqs.back().commands == 32) reqs.push_back({{""}, 0});
    reqs.back().segments[0] += r.segments[0];
    ++reqs.back().commands;
  }
  return reqs;
}

// Values of `kb` KiB in segments of 1448 bytes: up to 128 KiB a value is
// held whole, beyond it passed over (only its head is kept).
std::vector<Request> LargeValues(size_t kb) {
  std::mt19937 rng(3);
  std::vector<Request> reqs;
  for (int k = 0; k < 16; ++k) {
    const std::string msg = Cmd({"SET", RandomKey(rng, "blob:"), std::string(kb * 1024, 'b')});
    Request r;
    for (size_t at = 0; at < msg.size(); at += 1448) r.segments.push_back(msg.substr(at, 1448));
    reqs.push_back(std::move(r));
  }
  return reqs;
}

// Keys of 200 bytes: the digest keeps only their head, the sample text
// all of them (an event with its text outside the record).
std::vector<Request> LongKeys() {
  std::mt19937 rng(5);
  std::vector<Request> reqs;
  for (int k = 0; k < 4096; ++k) {
    std::string key = "session:" + std::string(180, 'k') + ":" + std::to_string(rng() % 1000000);
    reqs.push_back({{Cmd({"GET", key})}});
  }
  return reqs;
}

// 64 arguments: HMSET of 32 fields, retained positions early and a long
// walk of "?" after them.
std::vector<Request> ManyArgs() {
  std::mt19937 rng(6);
  std::vector<Request> reqs;
  for (int k = 0; k < 1024; ++k) {
    std::vector<std::string> w = {"HMSET", RandomKey(rng, "h:")};
    for (int j = 0; j < 32; ++j) {
      w.push_back("field" + std::to_string(j));
      w.push_back(std::to_string(rng() % 100000));
    }
    reqs.push_back({{Cmd(w)}});
  }
  return reqs;
}

// redis-benchmark's default test list as it goes by at -P 64: the 64
// commands of a request are all one test's, the tests one after another.
std::vector<Request> BenchmarkMix() {
  const std::string key = "key:__rand_int__";
  const std::string elem = "element:__rand_int__";
  std::vector<std::vector<std::string>> tests = {
      {"SET", key, "xxx"},
      {"GET", key},
      {"INCR", "counter:__rand_int__"},
      {"LPUSH", "mylist", "xxx"},
      {"RPUSH", "mylist", "xxx"},
      {"LPOP", "mylist"},
      {"RPOP", "mylist"},
      {"SADD", "myset", elem},
      {"HSET", "myhash", elem, "xxx"},
      {"SPOP", "myset"},
      {"ZADD", "myzset", "0", elem},
      {"LRANGE", "mylist", "0", "99"},
  };
  std::vector<std::string> mset = {"MSET"};
  for (int j = 0; j < 10; ++j) {
    mset.push_back(key);
    mset.push_back("xxx");
  }
  tests.push_back(mset);
  std::vector<Request> reqs;
  for (const auto& t : tests) {
    for (int k = 0; k < 4; ++k) {
      Request r{{""}, 64};
      for (int c = 0; c < 64; ++c) r.segments[0] += Cmd(t);
      reqs.push_back(std::move(r));
    }
  }
  return reqs;
}

void BM_ShortGetSet(benchmark::State& state) {
  static const auto reqs = ShortGetSet();
  Run(state, reqs);
}
void BM_DistinctDigests(benchmark::State& state) {
  static const auto reqs = DistinctDigests();
  Run(state, reqs);
}
void BM_Mset(benchmark::State& state) {
  static const auto reqs = Mset();
  Run(state, reqs);
}
void BM_Pipelined32(benchmark::State& state) {
  static const auto reqs = Pipelined();
  Run(state, reqs);
}
void BM_BenchmarkMix64(benchmark::State& state) {
  static const auto reqs = BenchmarkMix();
  Run(state, reqs);
}
void BM_BenchmarkMix64ConsumerTask(benchmark::State& state) {
  static const auto reqs = BenchmarkMix();
  Run(state, reqs, Consumer::kOtherTask);
}
void BM_Value100KB(benchmark::State& state) {
  static const auto reqs = LargeValues(100);
  Run(state, reqs);
}
void BM_Value200KB(benchmark::State& state) {
  static const auto reqs = LargeValues(200);
  Run(state, reqs);
}
// Sampling off: no sample text is built or copied into the event.
void BM_ShortGetSetNoSampling(benchmark::State& state) {
  static const auto reqs = ShortGetSet();
  proto::redis::SamplingEnabled = false;
  Run(state, reqs);
  proto::redis::SamplingEnabled = true;
}
void BM_LongKeys(benchmark::State& state) {
  static const auto reqs = LongKeys();
  Run(state, reqs);
}
void BM_ManyArgs(benchmark::State& state) {
  static const auto reqs = ManyArgs();
  Run(state, reqs);
}
// The consumer on another task: the hand-off, and event records released
// on another core, as the capture task sees them.
void BM_ShortGetSetConsumerTask(benchmark::State& state) {
  static const auto reqs = ShortGetSet();
  Run(state, reqs, Consumer::kOtherTask);
}
void BM_Pipelined32ConsumerTask(benchmark::State& state) {
  static const auto reqs = Pipelined();
  Run(state, reqs, Consumer::kOtherTask);
}
void BM_IdOfDigestMd5(benchmark::State& state) {
  const std::string text = "set user:? ? ex ?";
  for (auto _ : state) benchmark::DoNotOptimize(core::ident::IDFromString(text));
}

BENCHMARK(BM_ShortGetSet);
BENCHMARK(BM_ShortGetSetNoSampling);
BENCHMARK(BM_DistinctDigests);
BENCHMARK(BM_Mset);
BENCHMARK(BM_Pipelined32);
BENCHMARK(BM_BenchmarkMix64);
BENCHMARK(BM_BenchmarkMix64ConsumerTask)->UseRealTime();
BENCHMARK(BM_Value100KB);
BENCHMARK(BM_Value200KB);
BENCHMARK(BM_LongKeys);
BENCHMARK(BM_ManyArgs);
BENCHMARK(BM_ShortGetSetConsumerTask)->UseRealTime();
BENCHMARK(BM_Pipelined32ConsumerTask)->UseRealTime();
BENCHMARK(BM_IdOfDigestMd5);

}  // namespace

BENCHMARK_MAIN();
