/*
 * Sieves the odd numbers below kPrimeLimit once into a bit table, one bit per odd number, and
 * walks that table to list primes in ascending order from a given start.
 */
#include "core/stats/sketch/lastseen/lastseen.h"

#include <memory>

namespace qm::core::stats::sketch::lastseen {
namespace {

bool isMarked(const PrimeTable& t, std::uint32_t odd) {
  // Bit i sits in word i >> 6 at position i & 63; for example, 7 gives i = 3, which is word 0, bit
  // 3.
  std::uint32_t i = odd >> 1;  // index of the odd number
  return (t[i >> 6] >> (i & 63)) & 1;
}

std::unique_ptr<PrimeTable> sieve() {
  // composite[i] for the odd number 2i + 1.
  constexpr std::uint32_t kOdds = kPrimeLimit / 2;
  std::vector<bool> composite(kOdds, false);
  composite[0] = true;  // 1
  // The square is taken in 64 bits so the bound test cannot overflow. Crossing off starts at p * p
  // and steps by 2p, so it only touches odd multiples.
  for (std::uint32_t p = 3; std::uint64_t{p} * p < kPrimeLimit; p += 2) {
    if (composite[p >> 1]) continue;
    for (std::uint32_t m = p * p; m < kPrimeLimit; m += 2 * p) composite[m >> 1] = true;
  }
  auto t = std::make_unique<PrimeTable>();
  t->fill(0);
  for (std::uint32_t i = 0; i < kOdds; ++i) {
    if (!composite[i]) (*t)[i >> 6] |= std::uint64_t{1} << (i & 63);
  }
  return t;
}

}  // namespace

const PrimeTable& Primes() {
  // The table is built on the first call only, and C++ makes that static initialization
  // thread-safe.
  static const std::unique_ptr<PrimeTable> table = sieve();
  return *table;
}

std::vector<std::uint32_t> GetPrimesFrom(std::uint32_t from, std::size_t n) {
  std::vector<std::uint32_t> out;
  if (n == 0 || from >= kPrimeLimit) return out;
  out.reserve(n);
  // 2 is the only even prime and has no bit in the table, so it is added here by hand.
  if (from <= 2) {
    out.push_back(2);
    from = 3;
  }
  const PrimeTable& t = Primes();
  // from | 1 moves an even start to the next odd number (8 becomes 9). The result holds fewer than
  // n primes if the limit is reached first.
  for (std::uint32_t v = from | 1; out.size() < n && v < kPrimeLimit; v += 2) {
    if (isMarked(t, v)) out.push_back(v);
  }
  return out;
}

}  // namespace qm::core::stats::sketch::lastseen
