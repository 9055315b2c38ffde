#include "proto/utils/u64dllist/u64dllist.h"

#include "runtime/fault.h"

namespace qm::proto::utils::u64dllist {

List List::New(uint32_t capacity) {
  if (capacity == 0) runtime::Panic("invalid list capacity");
  List l;
  l.capacity = capacity;
  l.node.resize(capacity);
  l.freelist.resize(capacity);
  l.Init();
  return l;
}

void List::Init() {
  for (IdxType i = 0; i < capacity; ++i) {
    freelist[i] = i;
    node[i] = tnode{};
  }
  firstIdx = kInvalidIdx;
  length = 0;
}

void List::unlink(IdxType slot) {
  tnode& n = node[slot];
  node[n.prev].next = n.next;
  node[n.next].prev = n.prev;
}

void List::linkBack(IdxType slot) {
  IdxType back = node[firstIdx].prev;
  node[slot].prev = back;
  node[slot].next = firstIdx;
  node[back].next = slot;
  node[firstIdx].prev = slot;
}

IdxType List::PushBack(ElemType v) {
  if (Full()) runtime::Panic("PushBack on full list");
  IdxType slot = freelist[length];
  node[slot].val = v;
  ++length;
  if (firstIdx == kInvalidIdx) {
    node[slot].prev = slot;
    node[slot].next = slot;
    firstIdx = slot;
  } else {
    linkBack(slot);
  }
  return slot;
}

List::ForceResult List::ForceBack(ElemType v) {
  if (!Full()) return {PushBack(v), kInvalidIdx, 0};
  IdxType front = firstIdx;
  ElemType evicted = Remove(front);
  return {PushBack(v), front, evicted};
}

void List::MoveToBack(IdxType slot) {
  if (length == 0) runtime::Panic("MoveToBack on empty list");
  // Relinking a free slot would corrupt the circle.
  if (!holds(slot)) runtime::Panic("MoveToBack with invalid idx");
  IdxType back = node[firstIdx].prev;
  if (slot == back) return;
  if (slot == firstIdx) {
    // The circle turns: the old front follows the old back.
    firstIdx = node[slot].next;
    return;
  }
  unlink(slot);
  linkBack(slot);
}

ElemType List::Get(IdxType slot) const {
  if (!holds(slot)) runtime::Panic("Get with invalid idx");
  return node[slot].val;
}

ElemType List::Remove(IdxType slot) {
  if (length == 0 || !holds(slot)) runtime::Panic("Remove and item not present");
  --length;
  freelist[length] = slot;
  if (length > 0) {
    if (slot == firstIdx) firstIdx = node[slot].next;
    unlink(slot);
  } else {
    firstIdx = kInvalidIdx;
  }
  node[slot].next = kInvalidIdx;
  return node[slot].val;
}

}  // namespace qm::proto::utils::u64dllist
