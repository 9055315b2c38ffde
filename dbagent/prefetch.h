// Walking a batch of query events in a consumer's loop: each record asked
// for a few places ahead, and the capture's own records handed over as
// their concrete type, so that a consumer's reads of them need no virtual
// call per field.
#pragma once

#include <cstddef>
#include <typeinfo>
#include <vector>

#include "proto/query/ahead.h"
#include "proto/query/query.h"
#include "proto/redis/event.h"

namespace qm::dbagent {

// Records asked for ahead of the one being read.
inline constexpr std::size_t kPrefetchAhead = 6;
// A Redis record with its shared count is one block of three lines; the
// record proper starts 16 bytes into it, so lines fetched from its start at
// 64-byte steps are the block's own, and a fourth would be the next block's.
inline constexpr std::size_t kRecordLines = 3;
// The lines of a record's fields and its origin (an origin of up to 40
// bytes): what the metrics fold reads.
inline constexpr std::size_t kFieldLines = 2;

namespace layout {
using Record = proto::redis::QueryEvent;
inline constexpr std::size_t kLine = proto::query::kLineBytes;
inline constexpr std::size_t kCount = proto::query::kSharedCountBytes;
static_assert(kCount < kLine, "the record starts in its block's first line");
static_assert(kCount + sizeof(Record) <= kLine * kRecordLines &&
                  kCount + sizeof(Record) > kLine * (kRecordLines - 1),
              "kRecordLines lines from a record's start are its block's, and all of it");
static_assert(kCount + Record::kFieldsEnd <= kLine * kFieldLines &&
                  kCount + Record::kInlineTextAt + 40 <= kLine * kFieldLines,
              "kFieldLines lines from a record's start hold its fields and origin");
}  // namespace layout

// The Redis record `e` is, or null for any other kind of event. The type's
// identity is compared by address alone: where one type had two (a shared
// library's copy), the event only takes the general path, which counts the
// same.
inline const proto::redis::QueryEvent* AsRedisRecord(const proto::query::QueryEvent& e) {
  if (&typeid(e) != &typeid(proto::redis::QueryEvent)) return nullptr;
  return static_cast<const proto::redis::QueryEvent*>(&e);
}

// fn(e) with `e` as its concrete type when it is a Redis record.
template <class F>
[[gnu::always_inline]] inline void WithRecordType(const proto::query::QueryEvent& e, F&& fn) {
  if (const auto* r = AsRedisRecord(e)) {
    fn(*r);
  } else {
    fn(e);
  }
}

// Calls fn(i, event) for each record of `batch` in order, with the record
// kPrefetchAhead places on asked for first: its first `Lines` lines, from
// its start. A Redis record comes as proto::redis::QueryEvent, any other as
// proto::query::QueryEvent (fn takes `const auto&`). Null entries are
// skipped.
template <std::size_t Lines = kRecordLines, class F>
void ForEachPrefetched(const std::vector<proto::query::QueryEventPtr>& batch, F&& fn) {
  auto fetch = [](const proto::query::QueryEvent* e) {
    const char* p = reinterpret_cast<const char*>(e);
    for (std::size_t l = 0; l < Lines; ++l) __builtin_prefetch(p + 64 * l, 0, 3);
  };
  proto::query::ForEachAhead<kPrefetchAhead>(batch, fetch, [&](std::size_t i, const auto& e) {
    if (e) WithRecordType(*e, [&](const auto& typed) { fn(i, typed); });
  });
}

}  // namespace qm::dbagent
