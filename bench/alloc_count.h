// Counts heap allocations through the global operator new, so a benchmark can
// report allocations per operation. Include it in exactly one file of a
// benchmark binary: it defines the replacement operators.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qm::bench {

inline std::atomic<std::uint64_t> allocations{0};

inline std::uint64_t Allocations() { return allocations.load(std::memory_order_relaxed); }

}  // namespace qm::bench

// GCC pairs the inlined free() with a malloc() it cannot see and warns; the
// pairing is right.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  qm::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// Over-aligned types (a record with a cache-line-aligned member) come through
// the aligned forms: they count the same.
void* operator new(std::size_t n, std::align_val_t align) {
  qm::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (n == 0 ? 1 : n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
