/*
 * Counts the processors in this process's affinity set and caches the count in an atomic that
 * every lookUp overwrites.
 */
#include "runtime/procs.h"

#include <sched.h>

#include <atomic>

namespace qm::runtime {

namespace {

std::atomic<int> processors{0};  // 0: not looked up yet

int lookUp() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  // A failed lookup or an empty set counts as one, so the cached value is never 0, which marks
  // "not looked up".
  if (n < 1) n = 1;
  processors.store(n, std::memory_order_relaxed);
  return n;
}

}  // namespace

int Processors() {
  const int n = processors.load(std::memory_order_relaxed);
  return n != 0 ? n : lookUp();
}

void RefreshProcessors() { lookUp(); }

}  // namespace qm::runtime
