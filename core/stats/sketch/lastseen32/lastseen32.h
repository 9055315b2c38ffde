// A last-seen sketch with 32-bit cells: seven rows, each indexed by the key
// modulo its own prime, that keep the latest value written for a key (a time
// in seconds or minutes; 0 is empty). A look-up takes the smallest of the
// key's seven cells, so a key whose cell one row shares with another key
// still reads its own value unless all seven rows collide. Memory is fixed
// when the sketch is made; nothing allocates afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace qm::core::stats::sketch::lastseen32 {

inline constexpr std::size_t kRows = 7;
// The largest capacity whose rows the prime table can size.
inline constexpr std::int64_t kMaxCapacity = 1048588;

// The refusal of a capacity outside 0..kMaxCapacity: "NewSketch unsupported
// size" (a sentinel: Is() finds it in wrapping errors).
const runtime::Error& ErrUnsupportedSize();

// A value whose rows are shared: copies see and change the same cells. No
// lock: one owner uses it from one task.
class Sketch {
 public:
  // Stores `value` in the key's cell of every row; true when every cell it
  // replaced was non-zero.
  bool Update(std::uint64_t key, std::uint32_t value);
  // The smallest of the key's cells (0 when one is empty).
  std::uint32_t Lookup(std::uint64_t key) const;
  // Lookup, then Update, in one pass.
  std::uint32_t LookupAndUpdate(std::uint64_t key, std::uint32_t value);
  // Empties every cell.
  void Reset();
  // "Modulus %d: %v\n" for each row with its length and cells.
  std::string String() const;

  // The row lengths, ascending.
  const std::array<std::uint32_t, kRows>& Moduli() const { return rows_->mod; }

 private:
  friend runtime::Result<Sketch> NewSketch(std::int64_t capacity);
  struct Rows {
    std::array<std::uint32_t, kRows> mod{};
    std::array<std::size_t, kRows> offset{};  // of each row in `cells`
    std::vector<std::uint32_t> cells;
  };
  explicit Sketch(std::shared_ptr<Rows> rows) : rows_(std::move(rows)) {}
  std::uint32_t& cell(std::size_t row, std::uint64_t key) const {
    return rows_->cells[rows_->offset[row] + key % rows_->mod[row]];
  }
  std::shared_ptr<Rows> rows_;
};

// A sketch for about `capacity` keys: rows of the seven primes from
// ceil(capacity * 10 / 7) on. Capacities outside 0..kMaxCapacity are refused
// with ErrUnsupportedSize().
runtime::Result<Sketch> NewSketch(std::int64_t capacity);

}  // namespace qm::core::stats::sketch::lastseen32
