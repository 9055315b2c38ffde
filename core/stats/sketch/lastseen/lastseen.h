// The prime table that sizes the rows of the last-seen sketches: one bit per
// odd number below kPrimeLimit, set for the primes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::core::stats::sketch::lastseen {

// Bit j of word k stands for the odd number 128k + 2j + 1.
inline constexpr std::size_t kPrimeWords = 11704;
// Every number the table covers lies below this.
inline constexpr std::uint32_t kPrimeLimit = kPrimeWords * 128;  // 1498112

using PrimeTable = std::array<std::uint64_t, kPrimeWords>;

// The table (built once, on first use, by a sieve).
const PrimeTable& Primes();

// The `n` smallest primes not below `from`, ascending; fewer when the table
// runs out, none when n is 0 or from is kPrimeLimit or more.
std::vector<std::uint32_t> GetPrimesFrom(std::uint32_t from, std::size_t n);

}  // namespace qm::core::stats::sketch::lastseen
