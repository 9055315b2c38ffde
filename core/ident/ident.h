// 64-bit ids of texts: the first 8 bytes of the MD5 of the bytes, read
// big-endian. Query ids are the ids of digest texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace qm::core::ident {

// Both give the same id for the same bytes; IDFromString("abc") is
// 0x900150983cd24fb0. Thread-safe, allocation-free.
std::uint64_t IDFromString(std::string_view text);
std::uint64_t IDFromBytes(std::span<const std::uint8_t> bytes);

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
  std::uint64_t Sum(std::uint64_t Shard::*counter) const;
  std::unique_ptr<Shard[]> shards_;
  std::size_t shard_slots_;  // power of two
};

// The process-wide cache used by the Redis digester.
IdCache& SharedIdCache();

}  // namespace qm::core::ident
