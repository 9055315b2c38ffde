#include "proto/utils/u64lru/u64lru.h"

namespace qm::proto::utils::u64lru {

Lru Lru::New(uint32_t capacity) {
  Lru l{u64dllist::List::New(capacity), {}};
  // Buckets for a full set up front, so a push never rehashes.
  l.known.reserve(capacity);
  return l;
}

bool Lru::Refresh(uint64_t v) {
  auto it = known.find(v);
  if (it == known.end()) return false;
  list.MoveToBack(it->second);
  return true;
}

PushResult Lru::Push(uint64_t v) {
  if (Refresh(v)) return {0, PushRefreshed};
  auto r = list.ForceBack(v);
  PushResult res{0, PushAdded};
  // Erase before inserting: the map never holds more than `capacity` values.
  if (r.evictedSlot != u64dllist::kInvalidIdx) {
    known.erase(r.evicted);
    res = {r.evicted, PushEvicted};
  }
  known.emplace(v, r.slot);
  return res;
}

bool Lru::Evict(uint64_t v) {
  auto it = known.find(v);
  if (it == known.end()) return false;
  u64dllist::IdxType slot = it->second;
  known.erase(it);
  list.Remove(slot);
  return true;
}

std::string Lru::String() const {
  std::string out;
  if (list.length == 0) return out;
  u64dllist::IdxType i = list.node[list.firstIdx].prev;
  for (uint32_t n = 0; n < list.length; ++n) {
    if (n > 0) out += ' ';
    out += std::to_string(list.node[i].val);
    i = list.node[i].prev;
  }
  return out;
}

}  // namespace qm::proto::utils::u64lru
