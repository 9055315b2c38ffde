// A fixed-capacity doubly linked list of 64-bit values. Elements live in an
// array of slots and are addressed by slot index; the elements form a circle
// whose front is firstIdx and whose back is node[firstIdx].prev. All memory is
// taken by New; no operation allocates afterwards.
#pragma once

#include <cstdint>
#include <vector>

namespace qm::proto::utils::u64dllist {

using ElemType = uint64_t;
using IdxType = uint32_t;
inline constexpr IdxType kInvalidIdx = 0xffffffff;

struct tnode {
  ElemType val = 0;
  IdxType prev = kInvalidIdx;
  // kInvalidIdx marks a free slot.
  IdxType next = kInvalidIdx;
};

// Misuse (a free slot, a full or empty list where that is not allowed) is a
// runtime::Fault: it is a caller's bug, never an outside input.
class List {
 public:
  std::vector<tnode> node;
  // Stack of free slots: the entries from position `length` on are free, and
  // the next slot handed out is freelist[length].
  std::vector<IdxType> freelist;
  IdxType firstIdx = kInvalidIdx;
  uint32_t length = 0;
  uint32_t capacity = 0;

  // A list of `capacity` slots, already Init'ed; 0 faults.
  static List New(uint32_t capacity);

  // Empties the list; slots are then handed out 0, 1, 2, ...
  void Init();

  // Appends `v` as the new back and gives its slot. Faults when full.
  IdxType PushBack(ElemType v);

  struct ForceResult {
    IdxType slot;         // slot of the new back
    IdxType evictedSlot;  // kInvalidIdx when nothing was evicted
    ElemType evicted;     // 0 when nothing was evicted
  };
  // PushBack, first removing the front when the list is full; the new value
  // then takes the evicted slot.
  ForceResult ForceBack(ElemType v);

  // Makes the element in `slot` the back. Inline: the sniffer calls it for
  // nearly every frame.
  void MoveToBack(IdxType slot) {
    if (length == 0 || !holds(slot)) misuse(length == 0);
    const IdxType back = node[firstIdx].prev;
    if (slot == back) return;
    if (slot == firstIdx) {
      // The circle turns: the old front follows the old back.
      firstIdx = node[slot].next;
      return;
    }
    unlink(slot);
    linkBack(slot);
  }

  ElemType Get(IdxType slot) const;

  // Removes the element in `slot` and gives its value. The slot is the next
  // one PushBack hands out.
  ElemType Remove(IdxType slot);

  bool Full() const { return length == capacity; }

 private:
  bool holds(IdxType slot) const { return slot < capacity && node[slot].next != kInvalidIdx; }
  void unlink(IdxType slot) {
    tnode& n = node[slot];
    node[n.prev].next = n.next;
    node[n.next].prev = n.prev;
  }
  // Links `slot` between the back and the front (the list is not empty).
  void linkBack(IdxType slot) {
    const IdxType back = node[firstIdx].prev;
    node[slot].prev = back;
    node[slot].next = firstIdx;
    node[back].next = slot;
    node[firstIdx].prev = slot;
  }
  // MoveToBack's faults, out of line.
  [[noreturn]] static void misuse(bool empty);
};

}  // namespace qm::proto::utils::u64dllist
