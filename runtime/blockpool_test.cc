#include "runtime/blockpool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "runtime/chan.h"
#include "runtime/fault.h"
#include "runtime/task.h"

#ifdef QM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace qm::runtime {
namespace {

// Size classes no other code in this binary uses, one per test.
constexpr std::size_t kReuse = 4000;
constexpr std::size_t kCap = 4016;
constexpr std::size_t kExit = 4032;
constexpr std::size_t kOwn = 4048;

TEST(BlockPoolTest, BlocksReleasedByAnotherTaskComeBackWithoutTheAllocator) {
  auto& pool = BlockPool<kReuse>();
  std::vector<void*> first;
  for (int i = 0; i < 100; ++i) first.push_back(pool.Allocate());
  Go("releaser", [&] {
    for (void* p : first) pool.Release(p);
  }).Join();
  EXPECT_EQ(pool.SharedFree(), 100u);

  // Each round reuses the blocks of the one before.
  const std::set<void*> known(first.begin(), first.end());
  for (int round = 0; round < 3; ++round) {
    std::vector<void*> again;
    for (int i = 0; i < 100; ++i) again.push_back(pool.Allocate());
    EXPECT_EQ(std::set<void*>(again.begin(), again.end()), known) << round;
    EXPECT_EQ(pool.SharedFree(), 0u);
    Go("releaser", [&] {
      for (void* p : again) pool.Release(p);
    }).Join();
    EXPECT_EQ(pool.SharedFree(), 100u);
  }
}

TEST(BlockPoolTest, TheSharedStackIsBoundedAndAnEndingTaskHandsItsListBack) {
  auto& capped = BlockPool<kCap>();
  const std::size_t n = detail::BlockPoolBase::kMaxFree + 1000;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < n; ++i) blocks.push_back(capped.Allocate());
  // A releasing task shares its blocks by the magazine, and what it still
  // holds when it ends.
  Go("releaser", [&] {
    for (std::size_t i = 0; i < 1000; ++i) capped.Release(blocks[i]);
    EXPECT_GT(capped.SharedFree(), 0u);
    EXPECT_LT(capped.SharedFree(), 1000u) << "a partly filled magazine stays with its task";
  }).Join();
  EXPECT_EQ(capped.SharedFree(), 1000u);
  Go("releaser", [&] {
    for (std::size_t i = 1000; i < n; ++i) capped.Release(blocks[i]);
  }).Join();
  EXPECT_EQ(capped.SharedFree(), detail::BlockPoolBase::kMaxFree);

  auto& pool = BlockPool<kExit>();
  Go("releaser", [&] {
    std::vector<void*> five;
    for (int i = 0; i < 5; ++i) five.push_back(pool.Allocate());
    for (void* p : five) pool.Release(p);
  }).Join();
  void* taken = nullptr;
  Go("taker", [&] {
    taken = pool.Allocate();  // takes the whole stack to its own list
    EXPECT_EQ(pool.SharedFree(), 0u);
  }).Join();
  EXPECT_EQ(pool.SharedFree(), 4u) << "the ended task's list is shared again";
  pool.Release(taken);
}

// A task hands out what it released itself first, newest first; every
// block starts on a cache line.
TEST(BlockPoolTest, ATaskReusesItsOwnNewestReleaseFirst) {
  auto& pool = BlockPool<kOwn>();
  std::vector<void*> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(pool.Allocate());
  for (void* p : blocks) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
  for (void* p : blocks) pool.Release(p);
  EXPECT_EQ(pool.SharedFree(), 0u);
  EXPECT_EQ(pool.Allocate(), blocks[2]);
  EXPECT_EQ(pool.Allocate(), blocks[1]);
  EXPECT_EQ(pool.Allocate(), blocks[0]);
  for (void* p : blocks) pool.Release(p);
}

// The agent's use: records made by producers through allocate_shared, sent
// on a queue and dropped by the consumer, all at once (run under TSan).
TEST(BlockPoolTest, SharedRecordsAcrossTasksKeepTheirContents) {
  struct Record {
    uint64_t a, b;
    char pad[200];
  };
  constexpr uint64_t kPer = 20000;
  auto ch = MakeChan<std::shared_ptr<const Record>>(256);
  std::vector<Task> producers;
  for (uint64_t tag = 0; tag < 2; ++tag) {
    producers.push_back(Go("producer", [ch, tag] {
      for (uint64_t i = 0; i < kPer; ++i) {
        auto r = std::allocate_shared<Record>(PoolAllocator<Record>());
        r->a = tag << 32 | i;
        r->b = ~r->a;
        ch->Send(std::move(r));
      }
    }));
  }
  uint64_t got = 0, bad = 0;
  Task consumer = Go("consumer", [&] {
    std::vector<std::shared_ptr<const Record>> batch;
    while (ch->RecvBatch(batch, 64) > 0) {
      for (const auto& r : batch) bad += r->b != ~r->a;
      got += batch.size();
      batch.clear();
    }
  });
  for (auto& p : producers) p.Join();
  ch->Close();
  consumer.Join();
  EXPECT_EQ(got, 2 * kPer);
  EXPECT_EQ(bad, 0u);

  // Arrays and oversized objects go to the plain allocator.
  std::vector<int, PoolAllocator<int>> v(1000, 7);
  EXPECT_EQ(v[999], 7);
}

// Byte storage across the class edges, filled whole by a producer and
// checked whole by a consumer on another task: a block of too small a class
// would let one fill spill into its neighbour.
TEST(BlockPoolTest, PooledBytesAcrossTasksKeepTheirContents) {
  constexpr std::size_t kSizes[] = {1, 200, 256, 257, 512, 513, 1024, 1025, 3000};
  constexpr int kRounds = 2000;
  auto ch = MakeChan<PooledBytes>(64);
  Task producer = Go("producer", [ch, &kSizes] {
    for (int i = 0; i < kRounds; ++i) {
      for (std::size_t n : kSizes) {
        PooledBytes b(n);
        for (std::size_t k = 0; k < n; ++k) b.data()[k] = static_cast<char>(n + i + k);
        ch->Send(std::move(b));
      }
    }
  });
  int got = 0, bad = 0;
  Task consumer = Go("consumer", [&] {
    std::vector<PooledBytes> batch;
    while (ch->RecvBatch(batch, 16) > 0) {
      for (const PooledBytes& b : batch) {
        const int i = got++ / static_cast<int>(std::size(kSizes));
        for (std::size_t k = 0; k < b.size(); ++k)
          bad += b.data()[k] != static_cast<char>(b.size() + i + k);
      }
      batch.clear();
    }
  });
  producer.Join();
  ch->Close();
  consumer.Join();
  EXPECT_EQ(got, kRounds * static_cast<int>(std::size(kSizes)));
  EXPECT_EQ(bad, 0);

  PooledBytes moved(300);
  PooledBytes to = std::move(moved);
  EXPECT_EQ(moved.data(), nullptr);
  EXPECT_EQ(to.size(), 300u);
}

// Blocks of 192 bytes (a Redis record's) handed out one after another from
// one arena, so each block's neighbour is the next: a magazine's list that
// ran one entry past its block would write into the first word of a block
// still in use. Every other block is released (the first becomes the
// magazine and lists the next ones until it is full), the others keep a
// pattern that nothing may touch.
TEST(BlockPoolTest, AFullMagazineStaysInsideItsBlock) {
  static constexpr std::size_t kSize = 192, kBlocks = 128;
  alignas(64) static unsigned char arena[kSize * kBlocks];
  static std::size_t taken = 0;
  static std::size_t given = 0;
  taken = given = 0;
  detail::BlockPoolBase pool(kSize, {[](std::size_t size) -> void* {
                                       EXPECT_EQ(size, kSize);
                                       return taken < kBlocks ? arena + kSize * taken++ : nullptr;
                                     },
                                     [](void*) { ++given; }});
  Go("user", [&] {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back(pool.Allocate());
    for (std::size_t i = 0; i < kBlocks; ++i) ASSERT_EQ(blocks[i], arena + kSize * i);
    for (std::size_t i = 1; i < kBlocks; i += 2) std::memset(blocks[i], 0x5a, kSize);
    for (std::size_t i = 0; i < kBlocks; i += 2) pool.Release(blocks[i]);
    for (std::size_t i = 1; i < kBlocks; i += 2) {
      const auto* b = static_cast<const unsigned char*>(blocks[i]);
      for (std::size_t k = 0; k < kSize; ++k)
        ASSERT_EQ(b[k], 0x5a) << "block " << i << ", byte " << k;
    }
    // Every released block comes back whole, newest first.
    for (std::size_t i = kBlocks; i >= 2; i -= 2) EXPECT_EQ(pool.Allocate(), blocks[i - 2]);
  }).Join();
  EXPECT_EQ(given, 0u);
}

// The bound of a magazine's list is checked when a pool is made.
TEST(BlockPoolTest, ABlockTooSmallForAMagazineIsRefused) {
  EXPECT_THROW(detail::BlockPoolBase(8), Fault);
  EXPECT_THROW(detail::BlockPoolBase(200), Fault);
}

#ifdef QM_ASAN
// Under AddressSanitizer a block the pool keeps is poisoned but for the
// words of its own that it holds (a magazine's list), and whole again once
// handed out: a write after release is reported as it would be had the
// block gone back to the allocator.
TEST(BlockPoolDeathTest, UnderAddressSanitizerAReleasedBlockIsPoisoned) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static constexpr std::size_t kSize = 192;
  detail::BlockPoolBase pool(kSize);
  Go("user", [&] {
    void* magazine = pool.Allocate();
    void* listed = pool.Allocate();
    pool.Release(magazine);
    pool.Release(listed);
    EXPECT_EQ(__asan_region_is_poisoned(magazine, kSize), nullptr) << "the list is the pool's";
    EXPECT_EQ(__asan_region_is_poisoned(listed, kSize), listed);
    EXPECT_EQ(pool.Allocate(), listed);
    EXPECT_EQ(__asan_region_is_poisoned(listed, kSize), nullptr);
    pool.Release(listed);
  }).Join();
  EXPECT_DEATH(
      {
        detail::BlockPoolBase p(kSize);
        void* magazine = p.Allocate();
        auto* listed = static_cast<volatile char*>(p.Allocate());
        p.Release(magazine);
        p.Release(const_cast<char*>(listed));
        listed[100] = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace qm::runtime
