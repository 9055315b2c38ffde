// 64-bit ids of texts: the first 8 bytes of the MD5 of the bytes, read
// big-endian. Query ids are the ids of digest texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qm::core::ident {

// Both give the same id for the same bytes; IDFromString("abc") is
// 0x900150983cd24fb0. Thread-safe, allocation-free.
std::uint64_t IDFromString(std::string_view text);
std::uint64_t IDFromBytes(std::span<const std::uint8_t> bytes);

namespace detail {

// Direct-mapped slots of text -> id; a colliding text replaces the slot's
// occupant. Not synchronised.
class IdSlots {
 public:
  IdSlots() = default;
  explicit IdSlots(std::size_t slots);  // a power of two
  // The id of `text` (whose hash is `hash`) when slot `at` holds it; `at`
  // is taken modulo the size.
  bool Find(std::size_t at, std::size_t hash, std::string_view text, std::uint64_t& id) const;
  // Stores the id in slot `at` (reusing the slot's storage).
  void Store(std::size_t at, std::size_t hash, std::string_view text, std::uint64_t id);
  std::size_t Size() const { return slots_ ? mask_ + 1 : 0; }

  std::uint64_t hits = 0;
  std::uint64_t misses = 0;

 private:
  struct Slot {
    std::size_t hash = 0;
    std::uint64_t id = 0;
    bool used = false;
    std::string text;
  };
  std::unique_ptr<Slot[]> slots_;
  std::size_t mask_ = 0;
};

}  // namespace detail

// A bounded, thread-safe memo of text -> IDFromString(text), so that a text
// seen again costs a hash and a compare instead of an MD5. Direct-mapped
// slots spread over independently locked shards; a colliding text replaces
// the slot's occupant. A hit never allocates; a miss reuses the slot's
// storage once it has grown.
class IdCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  // `capacity` is rounded up to a power of two (at least one slot a shard).
  explicit IdCache(std::size_t capacity = kDefaultCapacity);
  ~IdCache();
  IdCache(const IdCache&) = delete;
  IdCache& operator=(const IdCache&) = delete;

  std::uint64_t ID(std::string_view text);

  std::size_t Capacity() const;
  // Lookups answered without an MD5, and lookups that needed one.
  std::uint64_t Hits() const;
  std::uint64_t Misses() const;

 private:
  struct Shard;
  std::uint64_t Sum(std::uint64_t detail::IdSlots::*counter) const;
  std::unique_ptr<Shard[]> shards_;
  std::size_t shard_slots_;  // power of two
};

// The same memo for one task alone: no lock at all. The per-command path
// uses the calling task's (TaskIdCache), so no lookup waits for another.
class LocalIdCache {
 public:
  explicit LocalIdCache(std::size_t capacity = IdCache::kDefaultCapacity);
  LocalIdCache(const LocalIdCache&) = delete;
  LocalIdCache& operator=(const LocalIdCache&) = delete;

  std::uint64_t ID(std::string_view text);

  std::size_t Capacity() const { return slots_.Size(); }
  std::uint64_t Hits() const { return slots_.hits; }
  std::uint64_t Misses() const { return slots_.misses; }

 private:
  detail::IdSlots slots_;
};

// The process-wide shared cache.
IdCache& SharedIdCache();

// The calling task's own cache, made on its first use.
LocalIdCache& TaskIdCache();

}  // namespace qm::core::ident
