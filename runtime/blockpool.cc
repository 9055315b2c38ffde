#include "runtime/blockpool.h"

#ifdef QM_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace qm::runtime::detail {

namespace {

constexpr int kDepthShift = 48;
constexpr std::uintptr_t kPointerMask = (std::uintptr_t{1} << kDepthShift) - 1;

// A free block's first word: the next block, tagged as the stack's word is.
struct Node {
  std::uintptr_t next;
};

Node* untag(std::uintptr_t w) { return reinterpret_cast<Node*>(w & kPointerMask); }

// Lines of a block fetched ahead; a record's fields lie at its start.
constexpr std::size_t kPrefetchBytes = 512;

// Asks for a block's lines, for writing. A block comes back from the task
// that released it, so it is likely in another core's cache: fetched while
// the block before it is in use, neither reading its link nor building the
// record in it waits for the transfer.
void prefetchBlock(const Node* n, std::size_t size) {
  if (n == nullptr) return;
  const char* p = reinterpret_cast<const char*>(n);
  const std::size_t bytes = size < kPrefetchBytes ? size : kPrefetchBytes;
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off, 1, 3);
}

}  // namespace

// A task's lists, one per pool it used.
struct BlockPoolBase::Local {
  struct Entry {
    BlockPoolBase* pool = nullptr;
    std::uintptr_t head = 0;
  };
  static constexpr int kPools = 8;
  Entry entries[kPools];

  ~Local() {
    for (Entry& e : entries) {
      if (e.pool == nullptr) continue;
      while (Node* n = untag(e.head)) {
        e.head = n->next;
        e.pool->push(n);
      }
    }
  }
};

BlockPoolBase::BlockPoolBase(std::size_t blockSize) : size_(blockSize) {}

std::uintptr_t* BlockPoolBase::local() {
  thread_local Local mine;
  for (Local::Entry& e : mine.entries) {
    if (e.pool == this) return &e.head;
    if (e.pool == nullptr) {
      e.pool = this;
      return &e.head;
    }
  }
  return nullptr;
}

void* BlockPoolBase::Allocate() {
  std::uintptr_t* head = local();
  if (head == nullptr) return ::operator new(size_);
  if (untag(*head) == nullptr) *head = shared_.exchange(0, std::memory_order_acquire);
  Node* n = untag(*head);
  if (n == nullptr) return ::operator new(size_);
  *head = n->next;
  prefetchBlock(untag(*head), size_);
  return n;
}

void BlockPoolBase::Release(void* p) {
  if (p != nullptr) push(p);
}

void BlockPoolBase::push(void* p) {
  const auto word = reinterpret_cast<std::uintptr_t>(p);
  if ((word & ~kPointerMask) != 0) {  // an address the tag cannot share
    ::operator delete(p);
    return;
  }
#ifdef QM_ASAN
  // Kept blocks hide behind tagged words that the leak checker cannot follow.
  __lsan_ignore_object(p);
#endif
  Node* n = static_cast<Node*>(p);
  std::uintptr_t old = shared_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uintptr_t depth = old >> kDepthShift;
    if (depth >= kMaxFree) {
      ::operator delete(p);
      return;
    }
    n->next = old;
    if (shared_.compare_exchange_weak(old, word | (depth + 1) << kDepthShift,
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
#ifdef QM_ASAN
  (void)n;
  return nullptr;  // AddressSanitizer sees every use after release
#else
  if (n <= 256) return &BlockPool<256>();
  if (n <= 512) return &BlockPool<512>();
  if (n <= PooledBytes::kMaxPooled) return &BlockPool<PooledBytes::kMaxPooled>();
  return nullptr;
#endif
}

}  // namespace

PooledBytes::PooledBytes(std::size_t n) : size_(n) {
  if (n == 0) return;
  detail::BlockPoolBase* pool = bytesPool(n);
  data_ = static_cast<char*>(pool != nullptr ? pool->Allocate() : ::operator new(n));
}

void PooledBytes::release() noexcept {
  if (data_ == nullptr) return;
  if (detail::BlockPoolBase* pool = bytesPool(size_)) {
    pool->Release(data_);
  } else {
    ::operator delete(data_);
  }
  data_ = nullptr;
}

}  // namespace qm::runtime
