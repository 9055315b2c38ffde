// The sniffer's table from client key to connection: open addressing with
// linear probing over a power-of-two array, so a lookup per frame is one
// multiplication, a shift and (usually) one cache line, where a node-based
// hash map pays a division and a pointer chase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qm::proto::tcp::sniffer {

template <class V>
class KeyTable {
 public:
  using Key = uint64_t;

  KeyTable() = default;
  KeyTable(KeyTable&& o) noexcept { swap(o); }
  KeyTable& operator=(KeyTable&& o) noexcept {
    KeyTable tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value under `k`, or nullptr.
  V* find(Key k) {
    if (size_ == 0) return nullptr;
    for (size_t i = home(k);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == k) return &s.value;
    }
  }

  // Enters `v` under `k`, which must not be present.
  void insert(Key k, V v) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    size_t i = home(k);
    while (slots_[i].used) i = (i + 1) & mask_;
    slots_[i] = Slot{k, std::move(v), true};
    ++size_;
  }

  // Removes `k` and gives its value (a default value when absent).
  V take(Key k) {
    if (size_ == 0) return V{};
    size_t i = home(k);
    for (;; i = (i + 1) & mask_) {
      if (!slots_[i].used) return V{};
      if (slots_[i].key == k) break;
    }
    V out = std::move(slots_[i].value);
    // Backward shift: each later entry of the run that may sit at the hole
    // (its home lies cyclically at or before the hole) moves into it, so
    // no lookup meets a gap before its entry.
    size_t hole = i;
    for (size_t j = (i + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
      const size_t h = home(slots_[j].key);
      if (((j - h) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole] = std::move(slots_[j]);
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    --size_;
    return out;
  }

  // Calls f(key, value&) for every entry.
  template <class F>
  void forEach(F&& f) {
    for (Slot& s : slots_) {
      if (s.used) f(s.key, s.value);
    }
  }

  void swap(KeyTable& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(size_, o.size_);
    std::swap(mask_, o.mask_);
    std::swap(shift_, o.shift_);
  }

 private:
  struct Slot {
    Key key = 0;
    V value{};
    bool used = false;
  };

  size_t home(Key k) const {
    // Fibonacci hashing: the high bits of the product spread keys that
    // differ only in the port or the low address bytes.
    return static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }

  void grow() {
    const size_t n = slots_.empty() ? 16 : slots_.size() * 2;
    std::vector<Slot> old(n);
    old.swap(slots_);
    mask_ = n - 1;
    shift_ = 64;
    for (size_t m = n; m > 1; m >>= 1) --shift_;
    size_ = 0;
    for (Slot& s : old) {
      if (!s.used) continue;
      size_t i = home(s.key);
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
      ++size_;
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  size_t mask_ = 0;
  unsigned shift_ = 64;
};

}  // namespace qm::proto::tcp::sniffer
