/*
 * Turns texts into 64-bit ids from an MD5 prefix and memoises them. IdSlots is a direct-mapped
 * table of text, hash and id; IdCache spreads such tables over sixteen locked shards, while
 * LocalIdCache holds one table without a lock. Both look a text up by its std::hash and fall back
 * to the MD5 on a miss, storing the result in the slot. SharedIdCache and TaskIdCache hand out the
 * process-wide and per-thread instances.
 */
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
  // Folds the first 8 digest bytes with the first byte highest.
  for (int i = 0; i < 8; ++i) v = (v << 8) | md[i];
  return v;
}

// Only places texts in slots; the ids come from MD5.
std::size_t HashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

std::uint64_t IDFromString(std::string_view text) { return Md5Prefix(text.data(), text.size()); }

std::uint64_t IDFromBytes(std::span<const std::uint8_t> bytes) {
  return Md5Prefix(bytes.data(), bytes.size());
}

namespace detail {

// mask_ = slots - 1 is a valid index mask only for a power of two.
IdSlots::IdSlots(std::size_t slots) : slots_(new Slot[slots]), mask_(slots - 1) {}

bool IdSlots::Find(std::size_t at, std::size_t hash, std::string_view text,
                   std::uint64_t& id) const {
  const Slot& s = slots_[at & mask_];
  // The hash is compared first, so the text compare runs only on a likely match.
  if (!s.used || s.hash != hash || s.text != text) return false;
  id = s.id;
  return true;
}

void IdSlots::Store(std::size_t at, std::size_t hash, std::string_view text, std::uint64_t id) {
  Slot& s = slots_[at & mask_];
  s.hash = hash;
  s.id = id;
  s.used = true;
  // assign reuses the slot string's capacity once it is large enough.
  s.text.assign(text);
}

}  // namespace detail

// Shards keep the lock per lookup uncontended between tasks.
constexpr std::size_t kShards = 16;

struct IdCache::Shard {
  std::mutex mu;
  detail::IdSlots table;
};

IdCache::IdCache(std::size_t capacity)
    : shards_(new Shard[kShards]),
      shard_slots_(std::bit_ceil(std::max<std::size_t>(1, (capacity + kShards - 1) / kShards))) {
  // Default-built shards hold empty tables until these are moved in.
  for (std::size_t i = 0; i < kShards; ++i) shards_[i].table = detail::IdSlots(shard_slots_);
}

IdCache::~IdCache() = default;

std::size_t IdCache::Capacity() const { return kShards * shard_slots_; }

std::uint64_t IdCache::ID(std::string_view text) {
  const std::size_t h = HashOf(text);
  // Low bits pick the shard, the next ones the slot.
  Shard& sh = shards_[h % kShards];
  const std::size_t at = h / kShards;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(sh.mu);
    if (sh.table.Find(at, h, text, id)) {
      ++sh.table.hits;
      return id;
    }
  }
  // Two tasks missing the same text both compute it; the later store writes the same id.
  id = IDFromString(text);  // outside the lock
  std::lock_guard lock(sh.mu);
  ++sh.table.misses;
  sh.table.Store(at, h, text, id);
  return id;
}

std::uint64_t IdCache::Hits() const { return Sum(&detail::IdSlots::hits); }
std::uint64_t IdCache::Misses() const { return Sum(&detail::IdSlots::misses); }

// Each shard is read under its own lock, so the sum is not one snapshot of all shards.
std::uint64_t IdCache::Sum(std::uint64_t detail::IdSlots::*counter) const {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].table.*counter;
  }
  return n;
}

LocalIdCache::LocalIdCache(std::size_t capacity)
    : slots_(std::bit_ceil(std::max<std::size_t>(1, capacity))) {}

std::uint64_t LocalIdCache::ID(std::string_view text) {
  const std::size_t h = HashOf(text);
  std::uint64_t id = 0;
  // The hash serves as both slot index and check value.
  if (slots_.Find(h, h, text, id)) {
    ++slots_.hits;
    return id;
  }
  ++slots_.misses;
  id = IDFromString(text);
  slots_.Store(h, h, text, id);
  return id;
}

IdCache& SharedIdCache() {
  static IdCache* cache = new IdCache();  // never destroyed: used until the last task ends
  return *cache;
}

LocalIdCache& TaskIdCache() {
  // Each thread gets its own cache, built on its first call.
  thread_local LocalIdCache cache;
  return cache;
}

}  // namespace qm::core::ident
