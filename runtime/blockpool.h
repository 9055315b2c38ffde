// Fixed-size blocks for records that one task makes and another releases
// (query events): after warm-up neither side calls the allocator.
//
// A task gathers the blocks it releases in a magazine of its own: the
// first block it releases, whose words then list the ones after it. A full
// magazine goes on one shared stack with one step, and a task that has
// nothing to hand out takes that whole stack with one exchange. So no step
// takes a lock, no block is ever popped from a shared list (no ABA), a
// release costs a store, and an allocation reads its next block off a list
// it can fetch ahead in, not off a chain of cold blocks. A task hands out
// the blocks it released itself first, the freshest it has. The shared
// stack keeps at most kMaxFree blocks; beyond that a release frees them. A
// task's blocks go back to the shared stack when the task ends. Under
// AddressSanitizer a free block is poisoned but for the words the pool
// keeps in it, and unpoisoned when it is handed out again, so a use after
// release is still seen.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "runtime/sanitizers.h"

namespace qm::runtime {

namespace detail {

// Where a pool's blocks come from, and where those it does not keep go:
// the heap, each block on its own cache lines, unless a test hands out
// blocks of its own.
struct BlockSource {
  void* (*take)(std::size_t size);
  void (*give)(void* block);
};
BlockSource HeapBlocks();

// One pool per block size.
class BlockPoolBase {
 public:
  // `blockSize`: a multiple of 16, at least 16.
  explicit BlockPoolBase(std::size_t blockSize, BlockSource source = HeapBlocks());
  // Blocks start on a cache line. Release takes only blocks of Allocate.
  void* Allocate();
  void Release(void* p);
  // Blocks on the shared stack now (tests, profiles).
  std::size_t SharedFree() const;

  static constexpr std::size_t kMaxFree = 16384;

 private:
  struct Local;
  struct Magazine;
  struct Mine;
  // The calling task's blocks of this pool; nullptr when a task uses more
  // pools than its table holds.
  Mine* local();
  // Pushes magazine `m` on the shared stack, freeing what does not fit.
  void push(Magazine* m);
  void* handOut(void* b);
  void giveBack(void* b);

  const std::size_t size_;
  const std::size_t perMagazine_;  // blocks a magazine lists besides itself
  const BlockSource source_;
  // A tagged pointer: the top block in the low 48 bits, the stack's depth
  // in the high 16.
  alignas(64) std::atomic<std::uintptr_t> shared_{0};
};

}  // namespace detail

// The pool of blocks of `Size` bytes (a multiple of 16).
template <std::size_t Size>
detail::BlockPoolBase& BlockPool() {
  static_assert(Size % 16 == 0 && Size >= 16);
  // Never destroyed: blocks may be released during static destruction.
  static auto* pool = new detail::BlockPoolBase(Size);
  return *pool;
}

// An allocator for std::allocate_shared that takes single objects of up to
// kMaxPooled bytes from the pool of their size class.
template <class T>
struct PoolAllocator {
  using value_type = T;
  static constexpr std::size_t kMaxPooled = 1024;

  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    if (n == 1 && pooled()) return static_cast<T*>(pool().Allocate());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (n == 1 && pooled()) return pool().Release(p);
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const PoolAllocator<U>&) const {
    return true;
  }

 private:
  static constexpr std::size_t kClass = (sizeof(T) + 15) / 16 * 16;
  static constexpr bool pooled() {
    return sizeof(T) <= kMaxPooled && alignof(T) <= alignof(std::max_align_t);
  }
  static detail::BlockPoolBase& pool() { return BlockPool<kClass>(); }
};

// n bytes (n > 0) from the pool of the smallest class of 256, 512 or 1024
// bytes that holds them, or from the heap beyond that; ReleaseBytes takes
// the same n back.
char* AllocateBytes(std::size_t n);
void ReleaseBytes(char* p, std::size_t n) noexcept;

// Storage of a record's variable part (the long texts of a query event):
// n bytes from the pool of the smallest class of 256, 512 or 1024 bytes
// that holds them, or from the heap beyond that. Released, to where it came
// from, when it goes away.
class PooledBytes {
 public:
  static constexpr std::size_t kMaxPooled = 1024;

  PooledBytes() = default;
  explicit PooledBytes(std::size_t n);
  ~PooledBytes() { release(); }
  PooledBytes(PooledBytes&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  PooledBytes& operator=(PooledBytes&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void release() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qm::runtime
