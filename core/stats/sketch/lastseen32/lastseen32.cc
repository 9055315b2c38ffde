/*
 * Builds fixed-size sketches whose seven rows lie end to end in one cell vector: NewSketch picks
 * seven consecutive primes as row lengths and records where each row starts, and cell() maps a key
 * to that start plus the key modulo the row's prime. Update writes every row, Lookup takes the
 * minimum and stops at the first empty cell, and LookupAndUpdate does both in one loop.
 */
#include "core/stats/sketch/lastseen32/lastseen32.h"

#include <algorithm>
#include <cmath>

#include "core/stats/sketch/lastseen/lastseen.h"
#include "runtime/format.h"

namespace qm::core::stats::sketch::lastseen32 {

QM_SENTINEL_ERROR(ErrUnsupportedSize, "NewSketch unsupported size");

runtime::Result<Sketch> NewSketch(std::int64_t capacity) {
  if (capacity < 0 || capacity > kMaxCapacity) return runtime::Fail(ErrUnsupportedSize());
  // Rows are about 10/7 of the capacity long: for 128, 1280/7 is 182.86, rounded up to 183, and
  // the primes from 183 are 191 to 227.
  double from = std::ceil(static_cast<double>(capacity) * 10 / 7);
  auto primes = lastseen::GetPrimesFrom(static_cast<std::uint32_t>(from), kRows);
  if (primes.size() < kRows) return runtime::Fail(ErrUnsupportedSize());
  auto rows = std::make_shared<Sketch::Rows>();
  std::size_t total = 0;
  for (std::size_t r = 0; r < kRows; ++r) {
    rows->mod[r] = primes[r];
    // Offsets are running sums: for capacity 0 the rows 2, 3, 5, ... 17 start at 0, 2, 5, 10, 17,
    // 28, 41 and hold 58 cells in all.
    rows->offset[r] = total;
    total += primes[r];
  }
  rows->cells.assign(total, 0);
  return Sketch(std::move(rows));
}

bool Sketch::Update(std::uint64_t key, std::uint32_t value) {
  bool allSet = true;
  for (std::size_t r = 0; r < kRows; ++r) {
    std::uint32_t& c = cell(r, key);
    allSet = allSet && c != 0;
    c = value;
  }
  return allSet;
}

std::uint32_t Sketch::Lookup(std::uint64_t key) const {
  std::uint32_t least = UINT32_MAX;
  for (std::size_t r = 0; r < kRows; ++r) {
    std::uint32_t c = cell(r, key);
    if (c == 0) return 0;
    least = std::min(least, c);
  }
  return least;
}

std::uint32_t Sketch::LookupAndUpdate(std::uint64_t key, std::uint32_t value) {
  std::uint32_t least = UINT32_MAX;
  for (std::size_t r = 0; r < kRows; ++r) {
    std::uint32_t& c = cell(r, key);
    least = std::min(least, c);
    c = value;
  }
  return least;
}

void Sketch::Reset() { std::fill(rows_->cells.begin(), rows_->cells.end(), 0); }

std::string Sketch::String() const {
  std::string out;
  for (std::size_t r = 0; r < kRows; ++r) {
    std::span<const std::uint32_t> row(rows_->cells.data() + rows_->offset[r], rows_->mod[r]);
    runtime::AppendFormat(out, "Modulus %d: %v\n", rows_->mod[r], row);
  }
  return out;
}

}  // namespace qm::core::stats::sketch::lastseen32
