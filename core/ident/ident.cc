#include "core/ident/ident.h"

// The one-shot MD5 needs no context, fetch or allocation, and measures
// well ahead of the EVP path for the short texts digests are.
#ifndef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 0x10100000L
#endif
#include <openssl/md5.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <mutex>
#include <string>

namespace qm::core::ident {
namespace {

std::uint64_t Md5Prefix(const void* data, std::size_t n) {
  unsigned char md[MD5_DIGEST_LENGTH];
  MD5(static_cast<const unsigned char*>(data), n, md);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | md[i];
  return v;
}

}  // namespace

std::uint64_t IDFromString(std::string_view text) { return Md5Prefix(text.data(), text.size()); }

std::uint64_t IDFromBytes(std::span<const std::uint8_t> bytes) {
  return Md5Prefix(bytes.data(), bytes.size());
}

// Shards keep the lock per lookup uncontended between capture tasks.
constexpr std::size_t kShards = 16;

struct IdCache::Shard {
  struct Slot {
    std::size_t hash = 0;
    std::uint64_t id = 0;
    bool used = false;
    std::string text;
  };
  std::mutex mu;
  std::unique_ptr<Slot[]> slots;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

IdCache::IdCache(std::size_t capacity)
    : shards_(new Shard[kShards]),
      shard_slots_(std::bit_ceil(std::max<std::size_t>(1, (capacity + kShards - 1) / kShards))) {
  for (std::size_t i = 0; i < kShards; ++i) shards_[i].slots.reset(new Shard::Slot[shard_slots_]);
}

IdCache::~IdCache() = default;

std::size_t IdCache::Capacity() const { return kShards * shard_slots_; }

std::uint64_t IdCache::ID(std::string_view text) {
  std::size_t h = std::hash<std::string_view>{}(text);
  // Low bits pick the shard, the next ones the slot.
  Shard& sh = shards_[h % kShards];
  Shard::Slot& slot = sh.slots[(h / kShards) & (shard_slots_ - 1)];
  {
    std::lock_guard lock(sh.mu);
    if (slot.used && slot.hash == h && slot.text == text) {
      ++sh.hits;
      return slot.id;
    }
  }
  std::uint64_t id = IDFromString(text);  // outside the lock
  std::lock_guard lock(sh.mu);
  ++sh.misses;
  slot.hash = h;
  slot.id = id;
  slot.used = true;
  slot.text.assign(text);
  return id;
}

std::uint64_t IdCache::Hits() const { return Sum(&Shard::hits); }
std::uint64_t IdCache::Misses() const { return Sum(&Shard::misses); }

std::uint64_t IdCache::Sum(std::uint64_t Shard::*counter) const {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].*counter;
  }
  return n;
}

IdCache& SharedIdCache() {
  static IdCache* cache = new IdCache();  // never destroyed: used until the last task ends
  return *cache;
}

}  // namespace qm::core::ident
