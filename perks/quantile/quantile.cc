#include "perks/quantile/quantile.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace qm::perks::quantile {

// Rank bounds of entry i: rmin = the widths of entries 0..i (that many values
// are at most its value), rmax = rmin + Delta. The invariant kept for every
// entry is Width + Delta <= allowed(lo, hi) with lo = rmin - Width + 1 and
// hi = rmax: the least error allowed anywhere in the ranks it may cover. The
// allowed error at rank r for target q is max(e*r/q, e*(n-r)/(1-q)) / 2,
// which is least (e*n/2) at r = q*n and grows with n at every rank, so the
// invariant survives later inserts. The query then finds an entry within
// e*n/4 of q*n: a quarter of the usual targeted allowance, because an entry
// as wide as the whole bound lands its value anywhere in it, and the few
// more entries near the target keep the answer close to its rank.

Stream NewTargeted(std::initializer_list<double> targets) {
  Stream s;
  s.targets_.assign(targets.begin(), targets.end());
  return s;
}

double Stream::allowed(double lo, double hi, double n) const {
  double best = std::numeric_limits<double>::max();
  for (double q : targets_) {
    // The allowed error falls up to q*n and rises after it.
    double r = std::clamp(q * n, lo, hi);
    double f = std::max(epsilon_ * r / q, epsilon_ * (n - r) / (1 - q)) / 2;
    best = std::min(best, f);
  }
  return best;
}

void Stream::Insert(double v) {
  // The buffer grows to its full room on first use and keeps it, so a stream
  // that sees few values a second stays small.
  b_.push_back(v);
  sorted_ = false;
  if (b_.size() >= kBufferSize) {
    flush();
    compress();
  }
}

namespace {

// The bits of a double as an unsigned key in the same order: negatives
// inverted whole, the sign bit set on the rest.
std::uint64_t orderedKey(double v) {
  const auto u = std::bit_cast<std::uint64_t>(v);
  return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
}

double fromOrderedKey(std::uint64_t k) {
  return std::bit_cast<double>((k >> 63) != 0 ? k & ~(std::uint64_t{1} << 63) : ~k);
}

// A least-significant-byte radix sort of `v` (at most kBufferSize values).
// A byte that is the same in every key needs no pass; whole-number
// durations leave most low bytes of the mantissa zero, so a full buffer
// takes three or four passes, several times cheaper than a comparison sort.
// The scratch is per thread, so a stream carries none of its own.
void radixSort(std::vector<double>& v) {
  constexpr std::size_t kMax = Stream::kBufferSize;
  thread_local std::array<std::uint64_t, kMax> keysA, keysB;
  const std::size_t n = v.size();
  std::uint64_t* in = keysA.data();
  std::uint64_t* out = keysB.data();
  // The bits that differ between keys: only their bytes are counted and
  // sorted on.
  std::uint64_t any = 0, all = ~std::uint64_t{0};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = orderedKey(v[i]);
    in[i] = k;
    any |= k;
    all &= k;
  }
  const std::uint64_t differ = any ^ all;
  std::array<int, 8> digits{};
  int nd = 0;
  for (int d = 0; d < 8; ++d) {
    if (((differ >> (8 * d)) & 0xff) != 0) digits[nd++] = d;
  }
  std::array<std::array<std::uint32_t, 256>, 8> counts;
  for (int j = 0; j < nd; ++j) counts[j].fill(0);
  for (std::size_t i = 0; i < n; ++i) {
    for (int j = 0; j < nd; ++j) ++counts[j][(in[i] >> (8 * digits[j])) & 0xff];
  }
  for (int j = 0; j < nd; ++j) {
    const int d = digits[j];
    auto& c = counts[j];
    std::uint32_t sum = 0;
    for (auto& x : c) sum += std::exchange(x, sum);
    for (std::size_t i = 0; i < n; ++i) out[c[(in[i] >> (8 * d)) & 0xff]++] = in[i];
    std::swap(in, out);
  }
  for (std::size_t i = 0; i < n; ++i) v[i] = fromOrderedKey(in[i]);
}

}  // namespace

void Stream::maybeSort() {
  if (sorted_) return;
  sorted_ = true;
  // A few values (a quiet family's second) sort faster by comparison than
  // the radix sort clears its counts.
  if (b_.size() < 64 || b_.size() > kBufferSize) {
    std::sort(b_.begin(), b_.end());
  } else {
    radixSort(b_);
  }
}

void Stream::flush() {
  maybeSort();
  merge();
  b_.clear();
}

// One pass over the summary and the sorted buffer into scratch_. A value
// placed before an existing entry may have any rank up to that entry's
// largest, so it takes on that entry's uncertainty; a value after every
// entry has an exact rank. Equal values go after the existing ones.
void Stream::merge() {
  if (b_.empty()) return;
  scratch_.clear();
  scratch_.reserve(l_.size() + b_.size());
  std::size_t i = 0;
  for (double v : b_) {
    while (i < l_.size() && l_[i].Value <= v) scratch_.push_back(l_[i++]);
    double delta = 0;
    if (i < l_.size()) delta = l_[i].Width + l_[i].Delta - 1;
    scratch_.push_back(Sample{v, 1, delta});
  }
  while (i < l_.size()) scratch_.push_back(l_[i++]);
  n_ += static_cast<double>(b_.size());
  std::swap(l_, scratch_);
}

// From the top down, the current entry x absorbs the one below it (keeping
// its own value and delta) while the merged entry stays within the error
// allowed over the ranks it covers. Kept entries are written from the back,
// never over an entry not yet read, then moved to the front.
void Stream::compress() {
  const std::size_t m = l_.size();
  if (m < 2) return;
  std::size_t w = m - 1;  // next slot to write, from the back
  Sample x = l_[m - 1];
  double xmin = n_;  // rmin of x
  for (std::size_t i = m - 1; i-- > 0;) {
    const Sample& c = l_[i];
    double cmin = xmin - x.Width;
    double lo = cmin - c.Width + 1;
    double hi = xmin + x.Delta;
    if (c.Width + x.Width + x.Delta <= allowed(lo, hi, n_)) {
      x.Width += c.Width;
    } else {
      l_[w--] = x;
      x = c;
      xmin = cmin;
    }
  }
  l_[w] = x;
  if (w > 0) {
    std::move(l_.begin() + static_cast<std::ptrdiff_t>(w), l_.end(), l_.begin());
    l_.resize(m - w);
  }
}

double Stream::Query(double q) {
  if (!l_.empty()) {
    flush();
    return query(q);
  }
  if (b_.empty()) return 0;
  auto i = static_cast<std::size_t>(static_cast<double>(b_.size()) * q);
  if (i > 0) --i;
  maybeSort();
  return b_[std::min(i, b_.size() - 1)];
}

// The entry whose possible ranks [rmin, rmax] reach least far from q*n on
// either side. Some entry lies within e*n/4 of it (the last one whose rmax
// is at most q*n + e*n/4), so the pick does too; past q*n an entry's reach
// only grows with its rmin, which ends the walk.
double Stream::query(double q) const {
  const double target = q * n_;
  double rmin = 0;
  double best = std::numeric_limits<double>::infinity();
  const Sample* pick = &l_.front();
  for (const Sample& c : l_) {
    rmin += c.Width;
    if (rmin - target >= best) break;
    const double err = std::max(target - rmin, rmin + c.Delta - target);
    if (err < best) {
      best = err;
      pick = &c;
    }
  }
  return pick->Value;
}

void Stream::Reset() {
  l_.clear();
  b_.clear();
  n_ = 0;
  sorted_ = true;
}

}  // namespace qm::perks::quantile
