/*
 * Implements the out-of-line List operations over the slot array. freelist works as a stack
 * indexed by length: PushBack takes freelist[length] and Remove puts the freed slot back there. A
 * free slot is marked by next == kInvalidIdx, which holds() checks.
 */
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

IdxType List::PushBack(ElemType v) {
  if (Full()) runtime::Panic("PushBack on full list");
  // Slots from position length on are free. After Init, freelist[length] == length.
  IdxType slot = freelist[length];
  node[slot].val = v;
  ++length;
  if (firstIdx == kInvalidIdx) {
    // A lone element links to itself, so linkBack can read node[firstIdx].prev later.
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
  // Remove puts the front's slot on top of the stack, so PushBack reuses that same slot.
  ElemType evicted = Remove(front);
  return {PushBack(v), front, evicted};
}

void List::misuse(bool empty) {
  if (empty) runtime::Panic("MoveToBack on empty list");
  // Relinking a free slot would corrupt the circle.
  runtime::Panic("MoveToBack with invalid idx");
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
    // firstIdx moves before unlink, because unlink never updates it.
    if (slot == firstIdx) firstIdx = node[slot].next;
    unlink(slot);
  } else {
    firstIdx = kInvalidIdx;
  }
  // Marks the slot free; val stays readable for the return.
  node[slot].next = kInvalidIdx;
  return node[slot].val;
}

}  // namespace qm::proto::utils::u64dllist
