// Query events as the capture makes them in redis-benchmark's pipelined
// traffic: real Redis records from the block pool, in runs of 64 commands of
// one verb and query id from one client connection (13 commands, 50 client
// ports on one host), so each event falls into four families (host, query,
// verb, caller). Enough records that a pass over them leaves the cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/query/query.h"
#include "proto/redis/event.h"
#include "runtime/blockpool.h"
#include "runtime/duration.h"

namespace qm::bench {

inline std::vector<proto::query::QueryEventPtr> PipelinedRedisEvents(std::size_t n) {
  static const char* const verbs[] = {"SET",  "GET",  "INCR", "LPUSH", "RPUSH",  "LPOP", "RPOP",
                                      "SADD", "HSET", "SPOP", "ZADD",  "LRANGE", "MSET"};
  static const char* const digests[] = {"SET key:__rand_int__ ?",
                                        "GET key:__rand_int__",
                                        "INCR counter:__rand_int__",
                                        "LPUSH mylist ?",
                                        "RPUSH mylist ?",
                                        "LPOP mylist",
                                        "RPOP mylist",
                                        "SADD myset ?",
                                        "HSET myhash ? ?",
                                        "SPOP myset",
                                        "ZADD myzset ? ?",
                                        "LRANGE mylist ? ?",
                                        "MSET ? ? ? ?"};
  std::vector<proto::query::QueryEventPtr> evs;
  evs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t run = i / 64;
    const std::size_t cmd = run % 13;
    const std::string origin = "127.0.0.1:" + std::to_string(40000 + run % 50);
    const std::string text = std::string(verbs[cmd]) + " key:" + std::to_string(i % 100000);
    proto::redis::QueryEvent::Fields f;
    f.query = cmd * 0x9e3779b97f4a7c15ULL + 1;
    f.origin = origin;
    f.verb = verbs[cmd];
    f.text = text;
    f.digest = digests[cmd];
    f.timestamp = runtime::WallTime(std::chrono::seconds(1) + std::chrono::microseconds(i));
    auto e = std::allocate_shared<proto::redis::QueryEvent>(
        runtime::PoolAllocator<proto::redis::QueryEvent>(), f);
    // One duration per run: the request packet to the first reply packet.
    e->SetDuration(runtime::Duration(static_cast<std::int64_t>(20'000 + (run * 7919) % 50'000)));
    evs.push_back(std::move(e));
  }
  return evs;
}

}  // namespace qm::bench
