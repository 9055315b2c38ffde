/*
 * Checks that ids match known MD5 prefixes and that both caches return exactly what IDFromString
 * does. Small caches force replacement, large ones must mostly hit, capacities round as stated,
 * and four tasks sharing one IdCache must always read correct ids.
 */
#include "core/ident/ident.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/task.h"

namespace qm::core::ident {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(IdentTest, KnownIds) {
  struct Case {
    std::string text;
    std::uint64_t id;
  };
  // Fixed expected ids; the same texts are also fed as bytes.
  const Case cases[] = {
      {"abc", 0x900150983cd24fb0ULL},
      {"", 0xd41d8cd98f00b204ULL},
      {"get user:?", 0x0afb06133cc99d5cULL},
      {std::string("a\0b", 3), 0x70350f6027bce371ULL},  // NULs count as bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IDFromString(c.text), c.id) << c.text;
    EXPECT_EQ(IDFromString(c.text), IDFromBytes(Bytes(c.text))) << c.text;
  }
  // Embedded NULs count as bytes.
  EXPECT_NE(IDFromString(std::string("a\0b", 3)), IDFromString("a"));
}

// Both memos: the shared one and the one of a single task.
template <class Cache>
void CheckAgreesWithMd5() {
  // A tiny cache forces every kind of replacement.
  Cache cache(16);
  // 16 is one slot per shard for IdCache and 16 slots for LocalIdCache.
  EXPECT_EQ(cache.Capacity(), 16u);
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i)
    texts.push_back("get key:" + std::to_string(i) + std::string(i % 40, 'x'));
  for (int round = 0; round < 3; ++round) {
    for (const std::string& t : texts) ASSERT_EQ(cache.ID(t), IDFromString(t)) << t;
  }
  // Three rounds of 200 texts; each lookup counts as exactly one hit or miss.
  EXPECT_EQ(cache.Hits() + cache.Misses(), 600u);

  Cache big(1024);
  // First pass fills the cache; collisions among 200 texts in 1024 slots may still evict some,
  // hence bounds below instead of exact counts.
  for (const std::string& t : texts) big.ID(t);
  std::uint64_t misses = big.Misses();
  for (const std::string& t : texts) EXPECT_EQ(big.ID(t), IDFromString(t));
  // Most texts stay cached; a repeated text costs no MD5.
  EXPECT_GE(big.Hits(), 150u);
  EXPECT_LE(big.Misses() - misses, 50u);
}

TEST(IdentTest, CacheAgreesWithMd5) { CheckAgreesWithMd5<IdCache>(); }
TEST(IdentTest, TaskCacheAgreesWithMd5) { CheckAgreesWithMd5<LocalIdCache>(); }

TEST(IdentTest, CacheCapacityRounding) {
  // IdCache gives each of its 16 shards at least one slot; LocalIdCache has one table, so 0 gives
  // 1.
  EXPECT_EQ(IdCache(0).Capacity(), 16u);
  EXPECT_EQ(IdCache(100).Capacity(), 128u);
  EXPECT_EQ(IdCache().Capacity(), IdCache::kDefaultCapacity);
  EXPECT_EQ(LocalIdCache(0).Capacity(), 1u);
  EXPECT_EQ(LocalIdCache(100).Capacity(), 128u);
}

TEST(IdentTest, CacheSharedByTasks) {
  IdCache cache(64);
  std::vector<std::string> texts;
  // Texts repeat every 97, so most lookups are repeats.
  for (int i = 0; i < 300; ++i) texts.push_back("set k:" + std::to_string(i % 97) + " ?");
  std::vector<std::uint64_t> want;
  for (const std::string& t : texts) want.push_back(IDFromString(t));
  std::vector<int> wrong(4, 0);
  std::vector<runtime::Task> tasks;
  for (int n = 0; n < 4; ++n) {
    tasks.push_back(runtime::Go("idcache", [&, n] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          // Each task walks the texts with its own stride, so tasks hit shards in different
          // orders.
          std::size_t k = (i * (n + 1)) % texts.size();
          // Each task counts into its own entry, so no counter is shared.
          wrong[n] += cache.ID(texts[k]) != want[k];
        }
      }
    }));
  }
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_GT(cache.Hits(), 0u);
}

}  // namespace
}  // namespace qm::core::ident
