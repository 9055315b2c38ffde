// A bounded set of 64-bit values in least-recently-used order: a List keeps
// the order, a hash map finds a value's slot.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "proto/utils/u64dllist/u64dllist.h"

namespace qm::proto::utils::u64lru {

enum PushStatus : uint8_t {
  PushAdded = 0,      // added, nothing evicted
  PushRefreshed = 1,  // already present, now the most recently used
  PushEvicted = 2,    // added after the least recently used value was evicted
};

struct PushResult {
  uint64_t evicted;  // 0 unless status is PushEvicted
  PushStatus status;
};

class Lru {
 public:
  u64dllist::List list;
  std::unordered_map<uint64_t, u64dllist::IdxType> known;

  // A capacity of 0 faults ("invalid list capacity").
  static Lru New(uint32_t capacity);

  uint32_t Len() const { return list.length; }
  uint32_t Cap() const { return list.capacity; }

  // Makes `v` the most recently used when present; false (and no change)
  // otherwise.
  bool Refresh(uint64_t v);
  PushResult Push(uint64_t v);
  // Removes `v`; false when it was not present.
  bool Evict(uint64_t v);

  // The values from most to least recently used, in decimal, blank-separated.
  std::string String() const;
};

}  // namespace qm::proto::utils::u64lru
