// Fetching query events ahead of a batch's loop. A record was written by the
// capture task a queue's length ago and its lines have mostly left the
// cache by the time a consumer reads it: asked for a few records ahead, the
// first read of each no longer waits for memory.
#pragma once

#include <cstddef>
#include <vector>

#include "proto/query/query.h"

namespace qm::dbagent {

// Records asked for ahead of the one being read.
inline constexpr std::size_t kPrefetchAhead = 6;
// The lines of a record's start: its counts, its fields and its short texts.
inline constexpr std::size_t kPrefetchBytes = 256;

inline void prefetchEvent(const proto::query::QueryEvent* e) {
  const char* p = reinterpret_cast<const char*>(e);
  for (std::size_t off = 0; off < kPrefetchBytes; off += 64) __builtin_prefetch(p + off, 0, 3);
}

// Calls fn(i, event) for each record of `batch` in order, with the record
// kPrefetchAhead places on asked for first. Null entries are skipped.
template <class F>
void ForEachPrefetched(const std::vector<proto::query::QueryEventPtr>& batch, F&& fn) {
  const std::size_t n = batch.size();
  for (std::size_t i = 0; i < n && i < kPrefetchAhead; ++i) {
    if (batch[i]) prefetchEvent(batch[i].get());
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPrefetchAhead < n && batch[i + kPrefetchAhead]) {
      prefetchEvent(batch[i + kPrefetchAhead].get());
    }
    if (batch[i]) fn(i, *batch[i]);
  }
}

}  // namespace qm::dbagent
