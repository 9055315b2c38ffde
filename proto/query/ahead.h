// Walking a batch of query events with each record asked for a few places
// ahead. A record was written by the capture task a queue's length ago and
// its lines have mostly left the cache by the time a consumer reads it:
// fetched ahead, the first read of each no longer waits for memory.
#pragma once

#include <cstddef>
#include <vector>

#include "proto/query/query.h"

namespace qm::proto::query {

// A record made by std::allocate_shared (or make_shared) has its shared
// count in the bytes just before it: the control block's head, checked
// against the Redis record's real block in proto/redis/event.cc.
inline constexpr std::size_t kSharedCountBytes = 16;
// The cache line the fetches ahead count in.
inline constexpr std::size_t kLineBytes = 64;

// Calls fetch(record) for the record `Ahead` places on, then fn(i, ptr), for
// each entry of `batch` in order; null entries are not fetched, but fn sees
// them.
template <std::size_t Ahead, class Fetch, class F>
void ForEachAhead(const std::vector<QueryEventPtr>& batch, Fetch&& fetch, F&& fn) {
  const std::size_t n = batch.size();
  for (std::size_t i = 0; i < n && i < Ahead; ++i) {
    if (batch[i]) fetch(batch[i].get());
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i + Ahead < n && batch[i + Ahead]) fetch(batch[i + Ahead].get());
    fn(i, batch[i]);
  }
}

}  // namespace qm::proto::query
