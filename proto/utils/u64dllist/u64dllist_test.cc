/*
 * Tests List through its public fields and methods. Walk and Back read the raw links, so every
 * check also proves the circle is consistent in both directions. ExpectFault matches the text of a
 * runtime::Fault. MisuseFaults drives each faulting path on a fresh three-slot list.
 * MatchesReferenceModel replays random pushes, forced pushes, moves and removals against
 * std::list.
 */
#include "proto/utils/u64dllist/u64dllist.h"

#include <gtest/gtest.h>

#include <list>
#include <random>
#include <string>
#include <vector>

#include "runtime/fault.h"

namespace qm::proto::utils::u64dllist {
namespace {

// Walks the circle from the front, checking both directions of every link,
// and gives the values front to back.
std::vector<ElemType> Walk(const List& l) {
  std::vector<ElemType> out;
  if (l.length == 0) {
    EXPECT_EQ(l.firstIdx, kInvalidIdx);
    return out;
  }
  IdxType i = l.firstIdx;
  // Exactly length steps, checking each node's next->prev back-link.
  for (uint32_t n = 0; n < l.length; ++n) {
    EXPECT_EQ(l.node[l.node[i].next].prev, i) << "slot " << i;
    out.push_back(l.node[i].val);
    i = l.node[i].next;
  }
  // After length steps the walk must be back at the front; a circle that is too long or too short
  // fails here.
  EXPECT_EQ(i, l.firstIdx) << "circle does not close after length elements";
  return out;
}

// The back is the front's prev.
ElemType Back(const List& l) { return l.node[l.node[l.firstIdx].prev].val; }

template <typename F>
void ExpectFault(F&& fn, const std::string& text) {
  try {
    fn();
    // Only runtime::Fault is caught; any other exception escapes to the test.
    ADD_FAILURE() << "no fault, expected \"" << text << "\"";
  } catch (const runtime::Fault& f) {
    EXPECT_EQ(f.Message(), text);
  }
}

TEST(ListTest, NewZeroCapacityFaults) {
  ExpectFault([] { List::New(0); }, "invalid list capacity");
}

TEST(ListTest, SlotsFrontAndBackThroughPushMoveRemove) {
  List l = List::New(3);
  EXPECT_EQ(l.PushBack(10), 0u);
  EXPECT_EQ(l.PushBack(20), 1u);
  EXPECT_EQ(l.PushBack(30), 2u);
  EXPECT_TRUE(l.Full());
  EXPECT_EQ(Walk(l), (std::vector<ElemType>{10, 20, 30}));
  EXPECT_EQ(l.Get(l.firstIdx), 10u);
  EXPECT_EQ(Back(l), 30u);

  // Moving the front only rotates the circle: firstIdx becomes slot 1 (20), and 10 in slot 0
  // becomes the back.
  l.MoveToBack(0);
  EXPECT_EQ(Walk(l), (std::vector<ElemType>{20, 30, 10}));

  // Slot 1 is the front here. firstIdx advances to slot 2, and slot 1 goes on top of freelist, so
  // the next PushBack returns 1.
  EXPECT_EQ(l.Remove(1), 20u);
  EXPECT_EQ(l.length, 2u);
  EXPECT_EQ(Walk(l), (std::vector<ElemType>{30, 10}));
  EXPECT_EQ(l.PushBack(40), 1u);
  EXPECT_EQ(Walk(l), (std::vector<ElemType>{30, 10, 40}));
}

TEST(ListTest, ForceBack) {
  List l = List::New(2);
  auto r = l.ForceBack(7);
  EXPECT_EQ(r.slot, 0u);
  EXPECT_EQ(r.evictedSlot, kInvalidIdx);
  EXPECT_EQ(r.evicted, 0u);
  l.ForceBack(8);
  l.MoveToBack(0);  // 8 is now the front, in slot 1

  // Slot 1 (8) is the front, so it is evicted, and 9 takes slot 1 behind 7.
  r = l.ForceBack(9);
  EXPECT_EQ(r.evictedSlot, 1u);
  EXPECT_EQ(r.evicted, 8u);
  EXPECT_EQ(r.slot, 1u);
  EXPECT_EQ(l.length, 2u);
  EXPECT_EQ(Walk(l), (std::vector<ElemType>{7, 9}));
}

TEST(ListTest, MoveToBackOfBackAndOfFront) {
  List l = List::New(4);
  l.PushBack(1);
  l.PushBack(2);
  // A copy, to show that moving the back leaves firstIdx alone.
  List before = l;
  l.MoveToBack(1);  // already the back
  EXPECT_EQ(l.firstIdx, before.firstIdx);
  EXPECT_EQ(Walk(l), (std::vector<ElemType>{1, 2}));

  // With two elements, the front rotation swaps them.
  l.MoveToBack(0);  // front of two swaps them
  EXPECT_EQ(l.firstIdx, 1u);
  EXPECT_EQ(Walk(l), (std::vector<ElemType>{2, 1}));

  List one = List::New(1);
  one.PushBack(5);
  // A lone slot is both front and back, so the back check returns early.
  one.MoveToBack(0);
  EXPECT_EQ(Walk(one), (std::vector<ElemType>{5}));
}

TEST(ListTest, RemoveOnlyElementThenPushAgain) {
  List l = List::New(3);
  IdxType s = l.PushBack(42);
  EXPECT_EQ(l.Remove(s), 42u);
  EXPECT_EQ(l.length, 0u);
  EXPECT_EQ(l.firstIdx, kInvalidIdx);
  s = l.PushBack(43);
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(l.node[s].prev, s);
  EXPECT_EQ(l.node[s].next, s);
  EXPECT_EQ(l.firstIdx, s);
}

TEST(ListTest, InitEmptiesAndRestartsSlots) {
  List l = List::New(3);
  l.PushBack(1);
  l.PushBack(2);
  l.Remove(0);
  l.Init();
  EXPECT_EQ(l.length, 0u);
  EXPECT_EQ(Walk(l), std::vector<ElemType>{});
  EXPECT_EQ(l.PushBack(9), 0u);
  EXPECT_EQ(l.PushBack(9), 1u);
}

TEST(ListTest, MisuseFaults) {
  struct Case {
    const char* name;
    void (*fn)(List&);
    const char* text;
  };
  const Case cases[] = {
      {"get removed",
       [](List& l) {
         // Slot 0 is free again, so Get(0) fails on next == kInvalidIdx.
         l.Remove(l.PushBack(1));
         l.Get(0);
       },
       "Get with invalid idx"},
      {"get never used", [](List& l) { l.Get(2); }, "Get with invalid idx"},
      {"get out of range", [](List& l) { l.Get(3); }, "Get with invalid idx"},
      {"get invalid idx", [](List& l) { l.Get(kInvalidIdx); }, "Get with invalid idx"},
      {"remove from empty", [](List& l) { l.Remove(0); }, "Remove and item not present"},
      {"remove twice",
       [](List& l) {
         l.PushBack(1);
         l.PushBack(2);
         l.Remove(0);
         // length is still 1, but slot 0 is free.
         l.Remove(0);
       },
       "Remove and item not present"},
      {"remove out of range",
       [](List& l) {
         l.PushBack(1);
         l.Remove(7);
       },
       "Remove and item not present"},
      {"push on full",
       [](List& l) {
         // The fourth push on three slots faults.
         for (int i = 0; i < 4; ++i) l.PushBack(i);
       },
       "PushBack on full list"},
      {"move on empty", [](List& l) { l.MoveToBack(0); }, "MoveToBack on empty list"},
      {"move free slot",
       [](List& l) {
         l.PushBack(1);
         // Slot 1 was never handed out.
         l.MoveToBack(1);
       },
       "MoveToBack with invalid idx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    List l = List::New(3);
    ExpectFault([&] { c.fn(l); }, c.text);
  }
  // A default List has capacity 0, so Full() is true and holds() rejects every slot. New(0) would
  // fault first.
  List unmade;  // default-made: no slots at all
  ExpectFault([&] { unmade.PushBack(1); }, "PushBack on full list");
  ExpectFault([&] { unmade.Get(0); }, "Get with invalid idx");
}

// Random operations against std::list, tracking which slot holds which node.
TEST(ListTest, MatchesReferenceModel) {
  constexpr uint32_t kCap = 8;
  // A fixed seed keeps the 5000 steps reproducible.
  std::mt19937 rng(12345);
  List l = List::New(kCap);
  std::list<std::pair<IdxType, ElemType>> ref;  // front to back
  auto find = [&](IdxType slot) {
    for (auto it = ref.begin(); it != ref.end(); ++it)
      if (it->first == slot) return it;
    return ref.end();
  };
  ElemType next = 1;
  for (int step = 0; step < 5000; ++step) {
    // 0 push, 1 forced push, 2 move to back, 3 remove.
    int op = rng() % 4;
    if (op == 0) {
      // Skipped, since PushBack on a full list faults.
      if (l.Full()) continue;
      ref.emplace_back(l.PushBack(next), next);
      ++next;
    } else if (op == 1) {
      bool full = l.Full();
      auto r = l.ForceBack(next);
      if (full) {
        // A forced push on a full list must evict the reference's front and reuse its slot.
        ASSERT_EQ(r.evictedSlot, ref.front().first);
        ASSERT_EQ(r.evicted, ref.front().second);
        ASSERT_EQ(r.slot, r.evictedSlot);
        ref.pop_front();
      } else {
        ASSERT_EQ(r.evictedSlot, kInvalidIdx);
      }
      ref.emplace_back(r.slot, next);
      ++next;
    } else if (!ref.empty()) {
      // A random slot may be free; then find gives end and the step does nothing.
      IdxType slot = rng() % kCap;
      auto it = find(slot);
      if (it == ref.end()) continue;
      ASSERT_EQ(l.Get(slot), it->second);
      if (op == 2) {
        l.MoveToBack(slot);
        // splice to the end mirrors MoveToBack.
        ref.splice(ref.end(), ref, it);
      } else {
        ASSERT_EQ(l.Remove(slot), it->second);
        ref.erase(it);
      }
    }
    ASSERT_EQ(l.length, ref.size());
    std::vector<ElemType> want;
    for (auto& [s, v] : ref) want.push_back(v);
    // Every step rechecks the links and the order from front to back.
    ASSERT_EQ(Walk(l), want) << "step " << step;
  }
}

}  // namespace
}  // namespace qm::proto::utils::u64dllist
