// Fetching query events ahead of a consumer's loop over a batch: the
// lines of a record's start.
#pragma once

#include <cstddef>
#include <vector>

#include "proto/query/ahead.h"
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
  proto::query::ForEachAhead<kPrefetchAhead>(batch, prefetchEvent,
                                             [&](std::size_t i, const auto& e) {
                                               if (e) fn(i, *e);
                                             });
}

}  // namespace qm::dbagent
