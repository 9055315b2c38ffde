#include "runtime/blockpool.h"

#include "runtime/fault.h"

#ifdef QM_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace qm::runtime::detail {

namespace {

// A block on its own cache lines: a record of three lines takes three.
constexpr std::align_val_t kLine{64};
void* newBlock(std::size_t size) { return ::operator new(size, kLine); }
void deleteBlock(void* p) { ::operator delete(p, kLine); }

// Under AddressSanitizer: a free block's bytes that no one may touch, and
// those in use again.
void poison([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) {
#ifdef QM_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#endif
}
void unpoison([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) {
#ifdef QM_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
}

constexpr int kDepthShift = 48;
constexpr std::uintptr_t kPointerMask = (std::uintptr_t{1} << kDepthShift) - 1;

// Lines of a block fetched ahead; a record's fields lie at its start.
constexpr std::size_t kPrefetchBytes = 512;
// Blocks fetched ahead of the one handed out: a block comes back from the
// task that released it, often from memory, and a few fetched at once
// overlap their waits.
constexpr std::uint32_t kAhead = 4;

// Asks for a block's lines, for writing.
void prefetchBlock(const void* b, std::size_t size) {
  const char* p = static_cast<const char*>(b);
  const std::size_t bytes = size < kPrefetchBytes ? size : kPrefetchBytes;
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off, 1, 3);
}

}  // namespace

// A free block that lists up to perMagazine_ more: the next magazine on the
// shared stack (tagged as the stack's word is), then the blocks it holds.
struct BlockPoolBase::Magazine {
  std::uintptr_t next;
  std::uint32_t count;

  // The blocks it holds, perMagazine_ of room in the rest of the block.
  static constexpr std::size_t kHead = 16;
  void** blocks() { return reinterpret_cast<void**>(reinterpret_cast<char*>(this) + kHead); }

  static Magazine* Of(std::uintptr_t w) { return reinterpret_cast<Magazine*>(w & kPointerMask); }
  // Block `b` of `size` bytes, listing `room` blocks at most, as an empty
  // magazine: only its head and its list may be touched.
  static Magazine* Start(void* b, std::size_t size, std::size_t room) {
    poison(b, size);
    unpoison(b, kHead + room * sizeof(void*));
    auto* m = static_cast<Magazine*>(b);
    m->next = 0;
    m->count = 0;
    return m;
  }
};

// A task's blocks of one pool: the magazine it fills with its releases, the
// one it hands out and the rest of those it took from the shared stack.
struct BlockPoolBase::Mine {
  Magazine* in = nullptr;
  Magazine* out = nullptr;
  std::uintptr_t rest = 0;
};

// A task's blocks, one entry per pool it used.
struct BlockPoolBase::Local {
  struct Entry {
    BlockPoolBase* pool = nullptr;
    Mine mine;
  };
  static constexpr int kPools = 8;
  Entry entries[kPools];

  ~Local() {
    for (Entry& e : entries) {
      if (e.pool == nullptr) continue;
      if (e.mine.in != nullptr) e.pool->push(e.mine.in);
      if (e.mine.out != nullptr) e.pool->push(e.mine.out);
      while (Magazine* m = Magazine::Of(e.mine.rest)) {
        e.mine.rest = m->next;
        e.pool->push(m);
      }
    }
  }
};

BlockSource HeapBlocks() { return {newBlock, deleteBlock}; }

BlockPoolBase::BlockPoolBase(std::size_t blockSize, BlockSource source)
    : size_(blockSize),
      perMagazine_(blockSize >= Magazine::kHead ? (blockSize - Magazine::kHead) / sizeof(void*)
                                                : 0),
      source_(source) {
  if (blockSize < Magazine::kHead || blockSize % 16 != 0) {
    Panicf("BlockPool: blocks of %d bytes cannot hold a magazine's head", blockSize);
  }
  // A magazine's list ends inside its own block: a list one entry longer
  // would write into the block after it.
  if (Magazine::kHead + perMagazine_ * sizeof(void*) > size_) {
    Panicf("BlockPool: %d entries overrun a block of %d bytes", perMagazine_, size_);
  }
}

// The block goes to its new owner: all of it may be touched again.
void* BlockPoolBase::handOut(void* b) {
  unpoison(b, size_);
  return b;
}

void BlockPoolBase::giveBack(void* b) {
  unpoison(b, size_);
  source_.give(b);
}

BlockPoolBase::Mine* BlockPoolBase::local() {
  thread_local Local mine;
  for (Local::Entry& e : mine.entries) {
    if (e.pool == this) return &e.mine;
    if (e.pool == nullptr) {
      e.pool = this;
      return &e.mine;
    }
  }
  return nullptr;
}

void* BlockPoolBase::Allocate() {
  Mine* mine = local();
  if (mine == nullptr) return source_.take(size_);
  if (Magazine* m = mine->in) {
    // What this task released itself, newest first: still in its cache.
    if (m->count == 0) {
      mine->in = nullptr;
      return handOut(m);
    }
    return handOut(m->blocks()[--m->count]);
  }
  Magazine* m = mine->out;
  if (m == nullptr) {
    if (Magazine::Of(mine->rest) == nullptr) {
      mine->rest = shared_.exchange(0, std::memory_order_acquire);
      if (Magazine::Of(mine->rest) == nullptr) return source_.take(size_);
    }
    m = Magazine::Of(mine->rest);
    mine->rest = m->next;
    mine->out = m;
    for (std::uint32_t k = 1; k <= kAhead && k <= m->count; ++k) {
      prefetchBlock(m->blocks()[m->count - k], size_);
    }
  }
  if (m->count == 0) {
    // The magazine itself goes last; the next one's list is wanted soon.
    mine->out = nullptr;
    if (const Magazine* next = Magazine::Of(mine->rest)) prefetchBlock(next, size_);
    return handOut(m);
  }
  void* b = m->blocks()[--m->count];
  if (m->count >= kAhead) {
    prefetchBlock(m->blocks()[m->count - kAhead], size_);
  } else if (m->count + 1 == kAhead) {
    prefetchBlock(m, size_);
  }
  return handOut(b);
}

void BlockPoolBase::Release(void* p) {
  if (p == nullptr) return;
#ifdef QM_ASAN
  // Kept blocks hide behind tagged words that the leak checker cannot follow.
  __lsan_ignore_object(p);
#endif
  Mine* mine = local();
  if (mine == nullptr) return push(Magazine::Start(p, size_, perMagazine_));
  Magazine* m = mine->in;
  if (m == nullptr) {
    mine->in = Magazine::Start(p, size_, perMagazine_);
    return;
  }
  if (m->count < perMagazine_) {
    poison(p, size_);
    m->blocks()[m->count++] = p;
    return;
  }
  // Full: shared with one step, and this block starts the next.
  push(m);
  mine->in = Magazine::Start(p, size_, perMagazine_);
}

void BlockPoolBase::push(Magazine* m) {
  if ((reinterpret_cast<std::uintptr_t>(m) & ~kPointerMask) != 0) {
    // An address the tag cannot share: its blocks go back to the allocator.
    for (std::uint32_t k = 0; k < m->count; ++k) giveBack(m->blocks()[k]);
    giveBack(m);
    return;
  }
  const auto word = reinterpret_cast<std::uintptr_t>(m);
  std::uintptr_t old = shared_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uintptr_t depth = old >> kDepthShift;
    // What does not fit under the bound is freed, the magazine itself last.
    while (depth + 1 + m->count > kMaxFree && m->count > 0) giveBack(m->blocks()[--m->count]);
    if (depth >= kMaxFree) {
      giveBack(m);
      return;
    }
    m->next = old;
    if (shared_.compare_exchange_weak(old, word | (depth + 1 + m->count) << kDepthShift,
                                      std::memory_order_release, std::memory_order_relaxed)) {
      return;
    }
  }
}

std::size_t BlockPoolBase::SharedFree() const {
  return shared_.load(std::memory_order_relaxed) >> kDepthShift;
}

}  // namespace qm::runtime::detail

namespace qm::runtime {

namespace {

// The pool of the class that holds n bytes, or nullptr for the heap.
detail::BlockPoolBase* bytesPool(std::size_t n) {
  if (n <= 256) return &BlockPool<256>();
  if (n <= 512) return &BlockPool<512>();
  if (n <= PooledBytes::kMaxPooled) return &BlockPool<PooledBytes::kMaxPooled>();
  return nullptr;
}

}  // namespace

char* AllocateBytes(std::size_t n) {
  detail::BlockPoolBase* pool = bytesPool(n);
  return static_cast<char*>(pool != nullptr ? pool->Allocate() : ::operator new(n));
}

void ReleaseBytes(char* p, std::size_t n) noexcept {
  if (detail::BlockPoolBase* pool = bytesPool(n)) {
    pool->Release(p);
  } else {
    ::operator delete(p);
  }
}

PooledBytes::PooledBytes(std::size_t n) : size_(n) {
  if (n != 0) data_ = AllocateBytes(n);
}

void PooledBytes::release() noexcept {
  if (data_ == nullptr) return;
  ReleaseBytes(data_, size_);
  data_ = nullptr;
}

}  // namespace qm::runtime
