#include "proto/utils/u64lru/u64lru.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/fault.h"

namespace qm::proto::utils::u64lru {
namespace {

TEST(LruTest, NewZeroCapacityFaults) {
  try {
    Lru::New(0);
    ADD_FAILURE() << "no fault";
  } catch (const runtime::Fault& f) {
    EXPECT_EQ(f.Message(), "invalid list capacity");
  }
}

TEST(LruTest, PushRefreshEvictOrder) {
  Lru l = Lru::New(2);
  EXPECT_EQ(l.Cap(), 2u);
  EXPECT_EQ(l.String(), "");

  struct Step {
    uint64_t push;
    uint64_t evicted;
    PushStatus status;
    const char* after;  // most recent first
  };
  const Step steps[] = {
      {1, 0, PushAdded, "1"},     {2, 0, PushAdded, "2 1"},     {1, 0, PushRefreshed, "1 2"},
      {3, 2, PushEvicted, "3 1"}, {3, 0, PushRefreshed, "3 1"}, {4, 1, PushEvicted, "4 3"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.push);
    auto [evicted, status] = l.Push(s.push);
    EXPECT_EQ(evicted, s.evicted);
    EXPECT_EQ(status, s.status);
    EXPECT_EQ(l.String(), s.after);
    EXPECT_EQ(l.Len(), l.known.size());
  }
  EXPECT_EQ(l.Len(), 2u);
}

TEST(LruTest, RefreshAndEvict) {
  Lru l = Lru::New(3);
  l.Push(10);
  l.Push(20);
  l.Push(30);

  EXPECT_FALSE(l.Refresh(99));
  EXPECT_FALSE(l.Evict(99));
  EXPECT_EQ(l.String(), "30 20 10");
  EXPECT_EQ(l.Len(), 3u);

  EXPECT_TRUE(l.Refresh(10));
  EXPECT_EQ(l.String(), "10 30 20");

  EXPECT_TRUE(l.Evict(30));
  EXPECT_FALSE(l.Evict(30));
  EXPECT_EQ(l.String(), "10 20");
  EXPECT_EQ(l.Len(), 2u);

  // The freed room is used before anything is evicted.
  EXPECT_EQ(l.Push(40).status, PushAdded);
  auto r = l.Push(50);
  EXPECT_EQ(r.status, PushEvicted);
  EXPECT_EQ(r.evicted, 20u);
  EXPECT_EQ(l.String(), "50 40 10");

  EXPECT_TRUE(l.Evict(10));
  EXPECT_TRUE(l.Evict(40));
  EXPECT_TRUE(l.Evict(50));
  EXPECT_EQ(l.String(), "");
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.Push(0).status, PushAdded);  // 0 is a value like any other
  EXPECT_EQ(l.Push(0).status, PushRefreshed);
  EXPECT_EQ(l.String(), "0");
}

TEST(LruTest, StringPrintsFullUnsignedRange) {
  Lru l = Lru::New(2);
  l.Push(18446744073709551615ull);
  l.Push(7);
  EXPECT_EQ(l.String(), "7 18446744073709551615");
}

}  // namespace
}  // namespace qm::proto::utils::u64lru
