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
// are at most its value, so its value's ranks reach rmin at least), and its
// value's least rank is at most rmin + Delta. The invariant kept for every
// entry is Width + Delta <= allowed(lo, hi) with lo = rmin - Width + 1 and
// hi = rmin + Delta: the least error allowed anywhere in the ranks it may
// cover. The allowed error at rank r for target q is max(e*r/q,
// e*(n-r)/(1-q)) / 2, which is least (e*n/2) at r = q*n and grows with n at
// every rank, so the invariant survives later inserts. The query then finds
// an entry within e*n/4 of q*n: a quarter of the usual targeted allowance,
// because an entry as wide as the whole bound lands its value anywhere in
// it, and the few more entries near the target keep the answer close to its
// rank.
//
// A copy of an entry's value that joins it adds one to Width and takes one
// from Delta: rmin grows by one and the value's least rank stays, so both
// bounds hold and Width + Delta is unchanged. Delta goes negative when
// copies joined an entry whose rank was known (every rank from rmin + Delta
// up to rmin is then its value's); a value inserted below takes Width +
// Delta - 1 as before, at least 0.

Stream NewTargeted(std::initializer_list<double> targets) {
  Stream s;
  s.targets_.assign(targets.begin(), targets.end());
  return s;
}

namespace {

// The error allowed at rank r of n for target q.
inline double targetAllowed(double epsilon, double q, double r, double n) {
  return std::max(epsilon * r / q, epsilon * (n - r) / (1 - q)) / 2;
}

}  // namespace

double Stream::allowed(double lo, double hi, double n) const {
  double best = std::numeric_limits<double>::max();
  for (double q : targets_) {
    // The allowed error falls up to q*n and rises after it.
    best = std::min(best, targetAllowed(epsilon_, q, std::clamp(q * n, lo, hi), n));
  }
  return best;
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

using Counts = std::array<std::uint32_t, 256>;

// The bytes of the keys that are not the same in every key, lowest first:
// the radix sort makes a pass for each of these only.
template <class K>
std::size_t differingBytes(K any, K all, std::array<unsigned, sizeof(K)>& digits) {
  const K differ = any ^ all;
  std::size_t nd = 0;
  for (unsigned d = 0; d < sizeof(K); ++d) {
    if (((differ >> (8 * d)) & 0xff) != 0) digits[nd++] = d;
  }
  return nd;
}

// The scatter passes of a least-significant-byte radix sort of the n keys
// in `in`, one per byte of `digits` with its counts in `counts[j]`; the last
// pass hands each key with its place to put(i, key) instead of storing it.
template <class K, class Put>
void radixPasses(K* in, K* out, std::size_t n, const std::array<unsigned, sizeof(K)>& digits,
                 std::size_t nd, const std::array<Counts*, sizeof(K)>& counts, Put put) {
  for (std::size_t j = 0; j < nd; ++j) {
    const unsigned d = digits[j];
    Counts& c = *counts[j];
    std::uint32_t sum = 0;
    for (auto& x : c) sum += std::exchange(x, sum);
    if (j + 1 == nd) {
      for (std::size_t i = 0; i < n; ++i) put(c[(in[i] >> (8 * d)) & 0xff]++, in[i]);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) out[c[(in[i] >> (8 * d)) & 0xff]++] = in[i];
    std::swap(in, out);
  }
  for (std::size_t i = 0; i < n; ++i) put(i, in[i]);
}

constexpr std::size_t kMaxSorted = Stream::kBufferSize;

// Whole numbers in [0, 2^32) (the usual durations in ns) sorted as 32-bit
// integers: the same order as the doubles', and each converts back to the
// very double it came from (-0.0 is left to the general sort, which keeps
// its sign). The counts of the low three bytes are taken as the keys are
// made. False, with `v` untouched, when some value is not such a number.
bool radixSortWhole32(double* v, std::size_t n) {
  thread_local std::array<std::uint32_t, kMaxSorted> keysA, keysB;
  std::uint32_t* in = keysA.data();
  std::array<Counts, 4> counts{};
  std::uint32_t any = 0, all = ~std::uint32_t{0};
  bool whole = true;
  constexpr auto kLimit = std::bit_cast<std::uint64_t>(4294967296.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v[i];
    // Below 2^32 with the sign clear, as bits: no NaN, no negative, no -0.0.
    const bool inRange = std::bit_cast<std::uint64_t>(x) < kLimit;
    const auto k = static_cast<std::uint32_t>(inRange ? x : 0.0);
    whole &= inRange & (static_cast<double>(k) == x);
    in[i] = k;
    any |= k;
    all &= k;
    ++counts[0][k & 0xff];
    ++counts[1][(k >> 8) & 0xff];
    ++counts[2][(k >> 16) & 0xff];
  }
  if (!whole) return false;
  std::array<unsigned, 4> digits{};
  const std::size_t nd = differingBytes(any, all, digits);
  // The top byte differs only for durations of 16 ms and more.
  if (nd > 0 && digits[nd - 1] == 3) {
    for (std::size_t i = 0; i < n; ++i) ++counts[3][in[i] >> 24];
  }
  std::array<Counts*, 4> sorted{};
  for (std::size_t j = 0; j < nd; ++j) sorted[j] = &counts[digits[j]];
  radixPasses(in, keysB.data(), n, digits, nd, sorted,
              [&](std::size_t i, std::uint32_t k) { v[i] = static_cast<double>(k); });
  return true;
}

// A least-significant-byte radix sort of the n values at `v` (at most
// kBufferSize), in the order of their ordered keys.
// A byte that is the same in every key needs no pass; whole-number
// durations leave most of their bytes alike, so a full buffer takes three
// or four passes, several times cheaper than a comparison sort. The scratch
// is per thread, so a stream carries none of its own.
void radixSort(double* v, std::size_t n) {
  if (radixSortWhole32(v, n)) return;
  thread_local std::array<std::uint64_t, kMaxSorted> keysA, keysB;
  std::uint64_t* in = keysA.data();
  std::uint64_t any = 0, all = ~std::uint64_t{0};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = orderedKey(v[i]);
    in[i] = k;
    any |= k;
    all &= k;
  }
  std::array<unsigned, 8> digits{};
  const std::size_t nd = differingBytes(any, all, digits);
  std::array<Counts, 8> counts;
  std::array<Counts*, 8> sorted{};
  for (std::size_t j = 0; j < nd; ++j) {
    counts[j].fill(0);
    sorted[j] = &counts[j];
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < nd; ++j) ++counts[j][(in[i] >> (8 * digits[j])) & 0xff];
  }
  radixPasses(in, keysB.data(), n, digits, nd, sorted,
              [&](std::size_t i, std::uint64_t k) { v[i] = fromOrderedKey(k); });
}

// How the buffer's values lie in its entries, for the walk from the top:
// below(e) values in the entries before e. Ones is the buffer without a
// run, where the walk is the one over plain values.
struct Ones {
  static std::size_t count(std::size_t) { return 1; }
  static std::size_t below(std::size_t e) { return e; }
  // The least e in [lo, hi] with below(e) >= n.
  static std::size_t holding(std::size_t, std::size_t, std::size_t n) { return n; }
};

struct Counted {
  const std::uint32_t* below_;  // ne + 1 sums
  std::size_t count(std::size_t e) const { return below_[e + 1] - below_[e]; }
  std::size_t below(std::size_t e) const { return below_[e]; }
  std::size_t holding(std::size_t lo, std::size_t hi, std::size_t n) const {
    return static_cast<std::size_t>(std::lower_bound(below_ + lo, below_ + hi + 1, n) - below_);
  }
};

inline bool keyLess(double a, double b) { return orderedKey(a) < orderedKey(b); }

bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

template <class F>
void Stream::forEachEntry(F f) const {
  // Run k's word is at back - k, in the order of the entries.
  const double* back = b_.data() + b_.size() - 1;
  std::size_t k = 0;
  std::size_t nextRun = nr_ > 0 ? runEntry(*back) : ne_;
  for (std::size_t e = 0; e < ne_; ++e) {
    std::size_t c = 1;
    if (e == nextRun) {
      c = runCount(back[-static_cast<std::ptrdiff_t>(k)]);
      ++k;
      nextRun = k < nr_ ? runEntry(back[-static_cast<std::ptrdiff_t>(k)]) : ne_;
    }
    f(b_[e], c);
  }
}

void Stream::grow() {
  const std::size_t old = b_.size();
  const std::size_t size = std::min(kBufferSize, std::max<std::size_t>(4, 2 * old));
  std::vector<double> room(size);
  std::copy(b_.data(), b_.data() + ne_, room.data());
  std::copy(b_.data() + old - nr_, b_.data() + old, room.data() + size - nr_);
  b_.swap(room);
}

void Stream::setLimit() {
  limit_ =
      static_cast<Counter>(std::min(b_.size() - nr_, kBufferSize - 1 - std::size_t{extra_}));
}

void Stream::clearBuffer() {
  ne_ = nr_ = extra_ = tail_ = arrived_ = 0;
  sorted_ = true;
  setLimit();
}

void Stream::seal() {
  if (tail_ == 0) return;
  if (used() == b_.size()) grow();
  ++nr_;
  b_[b_.size() - nr_] =
      std::bit_cast<double>(runWord(std::size_t{ne_} - 1, std::size_t{tail_} + 1));
  extra_ += tail_;
  tail_ = 0;
}

void Stream::insertSlow(double v) {
  const auto u = std::bit_cast<std::uint64_t>(v);
  if (u == last_ && ne_ > 0) {
    // The first repeat, or a repeat of an entry whose run a sort sealed.
    if (nr_ > 0) {
      const double w = b_[b_.size() - nr_];
      if (runEntry(w) == std::size_t{ne_} - 1) {
        tail_ = static_cast<Counter>(runCount(w) - 1);
        extra_ -= tail_;
        --nr_;
      }
    }
    limit_ = 0;  // the next other value seals the run first
    tailStop_ = static_cast<Counter>(kBufferSize - ne_ - extra_);
    if (++tail_ == tailStop_) flushCompressed();
    return;
  }
  seal();
  if (used() == b_.size()) grow();
  b_[ne_++] = v;
  last_ = u;
  if (values() == kBufferSize) {
    flushCompressed();
  } else {
    setLimit();
  }
}

void Stream::maybeSort() {
  if (sorted_) return;
  sorted_ = true;
  seal();
  // A few values (a quiet family's second) sort faster by comparison than
  // the radix sort clears its counts. Its order of values that compare
  // equal (-0.0 and 0.0) depends on the order they came in, so runs are
  // sorted as the values they stand for.
  if (values() < 64) {
    if (nr_ == 0) {
      std::sort(b_.data(), b_.data() + ne_);
    } else {
      sortFew();
    }
  } else if (nr_ == 0) {
    radixSort(b_.data(), ne_);
  } else {
    sortRuns();
  }
  if (ne_ > 0) last_ = std::bit_cast<std::uint64_t>(b_[ne_ - 1]);
  arrived_ = ne_;
  setLimit();
}

void Stream::sortFew() {
  thread_local std::array<double, 64> few;
  std::size_t n = 0;
  forEachEntry([&](double v, std::size_t c) {
    for (; c > 0; --c) few[n++] = v;
  });
  std::sort(few.begin(), few.begin() + static_cast<std::ptrdiff_t>(n));
  ne_ = nr_ = extra_ = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t k = i + 1;
    while (k < n && std::bit_cast<std::uint64_t>(few[k]) == std::bit_cast<std::uint64_t>(few[i])) {
      ++k;
    }
    // As many slots as there were values before, at most.
    while (used() + (k - i > 1 ? 2 : 1) > b_.size()) grow();
    b_[ne_++] = few[i];
    if (k - i > 1) {
      ++nr_;
      b_[b_.size() - nr_] = std::bit_cast<double>(runWord(std::size_t{ne_} - 1, k - i));
      extra_ += static_cast<Counter>(k - i - 1);
    }
    i = k;
  }
}

// In the order of the ordered keys, as the radix sort puts the values: the
// entries sorted, entries of the same bits made one, and each run's values
// added to the entry of its bits. As many slots as before or fewer.
void Stream::sortRuns() {
  thread_local std::array<std::uint64_t, kBufferSize / 2> runKeys;
  thread_local std::array<std::uint32_t, kBufferSize / 2> runMore;
  thread_local std::array<std::uint32_t, kBufferSize> counts;
  const std::size_t total = values();
  const double* back = b_.data() + b_.size() - 1;
  for (std::size_t k = 0; k < nr_; ++k) {
    const double w = back[-static_cast<std::ptrdiff_t>(k)];
    runKeys[k] = orderedKey(b_[runEntry(w)]);
    runMore[k] = static_cast<std::uint32_t>(runCount(w) - 1);
  }
  double* v = b_.data();
  if (ne_ >= 64) {
    radixSort(v, ne_);
  } else {
    std::sort(v, v + ne_, keyLess);
  }
  std::size_t w = 0;
  for (std::size_t r = 0; r < ne_; ++r) {
    if (w > 0 && std::bit_cast<std::uint64_t>(v[w - 1]) == std::bit_cast<std::uint64_t>(v[r])) {
      ++counts[w - 1];
    } else {
      v[w] = v[r];
      counts[w++] = 1;
    }
  }
  for (std::size_t k = 0; k < nr_; ++k) {
    const double* at = std::lower_bound(
        v, v + w, runKeys[k], [](double x, std::uint64_t key) { return orderedKey(x) < key; });
    counts[static_cast<std::size_t>(at - v)] += runMore[k];
  }
  ne_ = static_cast<Counter>(w);
  nr_ = 0;
  double* slot = b_.data() + b_.size() - 1;
  for (std::size_t e = 0; e < w; ++e) {
    if (counts[e] > 1) {
      *slot-- = std::bit_cast<double>(runWord(e, counts[e]));
      ++nr_;
    }
  }
  extra_ = static_cast<Counter>(total - w);
}

void Stream::flush() {
  maybeSort();
  merge();
  clearBuffer();
}

// One pass over the summary and the sorted buffer into scratch_. A value
// placed before an existing entry may have any rank up to that entry's
// largest, so it takes on that entry's uncertainty; a value after every
// entry has an exact rank. Equal values go after the existing ones and
// become as many entries as they have values, but a steady value, one with
// kJoinAtLeast copies or more in the buffer, joins the entry just below when
// it has its bits (its width grows and its Delta falls by as much, since the
// least rank of its value stays where it was): each copy would otherwise
// take an entry of its own near the targets, where the entries stay narrow,
// and a value that keeps coming would cost entries without end. Ordinary
// latencies spread over many values, so their summary is what it was
// without joins, and so are the answers.
void Stream::merge() {
  if (values() == 0) return;
  scratch_.clear();
  scratch_.reserve(l_.size() + values());
  std::size_t i = 0;
  bool atOld = false;  // the last entry out is l_[i - 1]
  forEachEntry([&](double v, std::size_t c) {
    while (i < l_.size() && l_[i].Value <= v) {
      scratch_.push_back(l_[i++]);
      atOld = true;
    }
    if (atOld && c >= kJoinAtLeast && sameBits(scratch_.back().Value, v)) {
      scratch_.back().Width += static_cast<double>(c);
      scratch_.back().Delta -= static_cast<double>(c);
      return;
    }
    atOld = false;
    double delta = 0;
    if (i < l_.size()) delta = l_[i].Width + l_[i].Delta - 1;
    if (c == 1) {
      scratch_.push_back(Sample{v, 1, delta});
    } else {
      scratch_.insert(scratch_.end(), c, Sample{v, 1, delta});
    }
  });
  while (i < l_.size()) scratch_.push_back(l_[i++]);
  n_ += static_cast<double>(values());
  std::swap(l_, scratch_);
}

// From the top down, the current entry x absorbs the one below it (keeping
// its own value and delta) while the merged entry stays within the error
// allowed over the ranks it covers. The entries come from the summary and
// the first ne entries of the sorted buffer merged as merge() does, handed
// out in reverse: each value after the summary entries of the same value
// and before the larger ones, with the uncertainty of the least larger
// entry (the last one handed out), or joining the entry below when it has
// its bits, no other value lies between and the copies are kJoinAtLeast or
// more. The kept entries become the summary.
//
// Some entries take part in no merge. The least: a value below it then has
// an exact rank, where an absorbed least entry would hand its whole width
// on to every value that comes below it, and each of those would be stuck
// at the error allowed (values falling through a second). And, where this
// buffer's entries crowd into a gap of the summary, the entry of each of the
// `recent` values (the last entries taken, largest first) that landed there
// and the entry just above it: values are likely to keep landing next to
// them, and one landing later takes on the uncertainty of a single value,
// where a merged neighbour would hand it a whole entry's, again and again
// (two fronts closing in). A gap crowds with 4 buffer entries or more, at 16
// times the share of the buffer that the width of the summary entry above
// it has of the summary. Values of iid streams land in proportion to the
// widths, so gaps crowd only when values come in some order. Entries, not
// values: a run (a pipeline's equal durations) is one. A gap is known when
// the walk hands out the summary entry above it, before anything in it.
//
// Below every target (hi at most q*n for each q) the allowed error is a
// function of hi alone, and hi stays the same while x absorbs: it is worked
// out once per kept entry there. And x takes a run of buffer values (width
// 1 each) at once: each fits while Width + 1 + Delta, a whole number, is at
// most the allowed error, so as many as its floor leaves room for. (Widths
// and deltas are whole numbers below 2^53, so every sum here is exact and
// one addition of the run gives what its values one by one would.)
//
// The buffer is walked by entries: je of them hold values still to hand
// out, rem of those in entry je - 1; a run is handed out a value at a time
// or, in the flat part, taken whole or in part at once.
template <class Runs>
void Stream::mergeCompress(std::size_t ne, const Runs& runs, const double* recent,
                           std::size_t nrecent) {
  const double* b = b_.data();
  std::size_t i = l_.size(), je = ne;
  scratch_.clear();
  if (i + je == 0) return;
  std::size_t rem = je > 0 ? runs.count(je - 1) : 0;
  const auto total = static_cast<double>(runs.below(ne));
  const double nOld = n_;
  n_ += total;
  double below = std::numeric_limits<double>::infinity();  // the least q*n
  for (double q : targets_) below = std::min(below, q * n_);
  // allowed(hi, hi, n_) for the usual single target, without the loop.
  const bool oneTarget = targets_.size() == 1;
  const double q0 = targets_.empty() ? 0.5 : targets_[0];
  auto flatAllowed = [&](double hi) {
    return std::min(std::numeric_limits<double>::max(), targetAllowed(epsilon_, q0, hi, n_));
  };
  double cachedHi = std::numeric_limits<double>::quiet_NaN();
  double cachedAllowed = 0;
  double above = 0;
  auto bufferNext = [&] { return je > 0 && (i == 0 || l_[i - 1].Value <= b[je - 1]); };
  // The values in buffer entries [e, je) still to hand out.
  auto leftFrom = [&](std::size_t e) { return runs.below(je - 1) + rem - runs.below(e); };
  // The first buffer entry that goes after summary entry i - 1.
  auto gapStart = [&] {
    return static_cast<std::size_t>(std::lower_bound(b, b + je, l_[i - 1].Value) - b);
  };
  // The values left in the gap above entry i - 1, when they all have its
  // bits and are enough to join it (0 otherwise).
  auto joiners = [&] {
    const std::size_t lb = gapStart();
    if (!sameBits(b[lb], b[je - 1]) || leftFrom(lb) < kJoinAtLeast) return 0.0;
    const auto joined = static_cast<double>(leftFrom(lb));
    je = lb;
    rem = je > 0 ? runs.count(je - 1) : 0;
    return joined;
  };
  // The rmins of the entries to keep whole, largest first, found gap by
  // gap; the next one, lowered as the walk goes down (-1 past the last).
  std::array<double, kRecent> pins;
  std::size_t np = 0, p = 0, rp = 0;
  double pin = -1;
  // The largest recent value not yet passed.
  double nextRecent = nrecent > 0 ? recent[0] : -std::numeric_limits<double>::infinity();
  auto lowerPin = [&](double r) {
    while (pin > r) pin = ++p < np ? pins[p] : -1;
  };
  // Summary entry s handed out (width before any joined): the pins in the
  // gap below it, whose top has rmin top.
  auto pinGap = [&](const Sample& s, double width, double top) {
    while (rp < nrecent && !(recent[rp] < s.Value)) ++rp;
    const auto inGap = [&] { return rp < nrecent && (i == 0 || recent[rp] >= l_[i - 1].Value); };
    if (inGap()) {
      // Crowded: the need-th buffer entry from the top lies in the gap, need
      // the least count with need * nOld >= 16 * total * width, 4 at least.
      // (The quotient is off by one at most: set right where it matters.)
      const double bar = 16 * total * width;
      double need = std::max(4.0, std::ceil(bar / nOld));
      if (need <= static_cast<double>(je) + 1) {
        while (need > 4 && (need - 1) * nOld >= bar) --need;
        while (need * nOld < bar) ++need;
      }
      if (need <= static_cast<double>(je) &&
          (i == 0 || b[je - static_cast<std::size_t>(need)] >= l_[i - 1].Value)) {
        // Below top: the values of the gap above each one's bits.
        const std::size_t left = runs.below(je);
        for (; inGap(); ++rp) {
          const auto end =
              static_cast<std::size_t>(std::upper_bound(b, b + ne, recent[rp], keyLess) - b);
          const double at = top - static_cast<double>(left - runs.below(end));
          if (np == 0 || pins[np - 1] != at) pins[np++] = at;
        }
        if (pin < 0 && p < np) pin = pins[p];
      }
    }
    nextRecent = rp < nrecent ? recent[rp] : -std::numeric_limits<double>::infinity();
  };
  // The entry of rmin r.
  auto next = [&](double r) __attribute__((always_inline)) {
    double joined = 0;
    if (bufferNext()) {
      const double v = b[je - 1];
      if (i == 0 || !sameBits(v, l_[i - 1].Value) || (joined = joiners()) == 0) [[likely]] {
        if (--rem == 0 && --je > 0) rem = runs.count(je - 1);
        return Sample{v, 1, above};
      }
    }
    // Field by field: a copy changed in place stalls on its store.
    const Sample& e = l_[--i];
    const double width = e.Width;
    const Sample s{e.Value, width + joined, e.Delta - joined};
    // Nothing to do unless a recent value lies in the gap below or above s.
    if (i == 0 || nextRecent >= l_[i - 1].Value) [[unlikely]]
      pinGap(s, width, r - s.Width);
    above = s.Width + s.Delta - 1;
    return s;
  };
  // Whether the entry of rmin r and width w is pinned or just above a pin.
  auto pinned = [&](double r, double w) {
    if (r - w > pin) return false;
    lowerPin(r);
    return pin == r || pin == r - w;
  };
  Sample x = next(n_);
  double xmin = n_;  // rmin of x
  bool xWhole = pinned(xmin, x.Width);
  // One step of the walk; without pin checks (kPins false) until the first
  // pin is found, as in most buffers none is.
  auto step = [&]<bool kPins>() __attribute__((always_inline)) {
    const double hi = xmin + x.Delta;
    const bool flat = hi <= below;  // every target's rank clamps to hi
    double limit = 0;
    if (flat) {
      if (hi != cachedHi) {
        cachedHi = hi;
        cachedAllowed = oneTarget ? flatAllowed(hi) : allowed(hi, hi, n_);
      }
      limit = cachedAllowed;
      if (!xWhole && bufferNext()) {
        // The values from entry lb up go after summary entry i - 1, those of
        // its bits at the foot (up to lo) joining it when enough.
        const std::size_t lb = i == 0 ? 0 : gapStart();
        std::size_t lo =
            i > 0 && sameBits(b[lb], l_[i - 1].Value)
                ? static_cast<std::size_t>(std::upper_bound(b + lb, b + je, b[lb], keyLess) - b)
                : lb;
        if (std::min(leftFrom(lb), runs.below(lo) - runs.below(lb)) < kJoinAtLeast) lo = lb;
        const std::size_t left = leftFrom(0);
        // Not as far as one that stays whole: the one above a pin, or the
        // least.
        std::size_t run = lo < je ? left - runs.below(lo) : 0;
        const double top = xmin - x.Width;  // rmin of the next value out
        if (kPins && pin >= 0 && top - static_cast<double>(run) <= pin) {
          lowerPin(top);
          if (pin >= 0) run = std::min(run, static_cast<std::size_t>(std::max(0.0, top - pin - 1)));
        }
        if (i == 0) run = std::min(run, left - 1);
        const double room = std::floor(limit) - (x.Width + x.Delta);
        if (run > 0 && room >= 1) {
          const std::size_t take =
              room >= static_cast<double>(run) ? run : static_cast<std::size_t>(room);
          x.Width += static_cast<double>(take);
          if (take < rem) {
            rem -= take;
          } else {
            je = runs.holding(lo, je - 1, left - take);
            rem = je > 0 ? left - take - runs.below(je - 1) : 0;
          }
          return;
        }
      }
    }
    const double cmin = xmin - x.Width;
    const Sample c = next(cmin);
    // Handing out c may have found the first pins, in the gap below it.
    const bool cWhole = (kPins || np > 0) && pinned(cmin, c.Width);
    if (!flat) limit = allowed(cmin - c.Width + 1, hi, n_);
    // The least entry (the last out) absorbs nothing and is not absorbed.
    if (!xWhole && !cWhole && c.Width + x.Width + x.Delta <= limit && i + je > 0) {
      x.Width += c.Width;
    } else {
      scratch_.push_back(x);
      x = c;
      xmin = cmin;
      xWhole = cWhole;
    }
  };
  while (i + je > 0 && np == 0) step.template operator()<false>();
  while (i + je > 0) step.template operator()<true>();
  scratch_.push_back(x);
  std::reverse(scratch_.begin(), scratch_.end());
}

// A full buffer, sorted, merged into the summary and compressed in one
// pass. The merge from the top needs a comparison that orders every value,
// so a stream that was ever given NaN merges first and compresses after.
void Stream::flushCompressed() {
  // The last entries in the order they came, before the sort loses it;
  // largest first for the walk.
  std::array<double, kRecent> recent;
  const std::size_t from = std::max<std::size_t>(arrived_, ne_ > kRecent ? ne_ - kRecent : 0);
  std::size_t nrecent = 0;
  for (std::size_t e = from; e < ne_; ++e) recent[nrecent++] = b_[e];
  std::sort(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(nrecent),
            [](double a, double b) { return keyLess(b, a); });
  maybeSort();
  // The radix sort puts NaNs at either end.
  if (std::isnan(b_[0]) || std::isnan(b_[ne_ - 1])) hadNaN_ = true;
  if (hadNaN_) {
    merge();
    clearBuffer();
    nrecent = 0;
  }
  auto run = [&](const auto& runs) {
    mergeCompress(ne_, runs, recent.data(), nrecent);
    std::swap(l_, scratch_);
  };
  if (nr_ == 0) {
    run(Ones{});
  } else {
    thread_local std::array<std::uint32_t, kBufferSize + 1> sums;
    std::size_t e = 0;
    sums[0] = 0;
    forEachEntry([&](double, std::size_t c) {
      sums[e + 1] = sums[e] + static_cast<std::uint32_t>(c);
      ++e;
    });
    run(Counted{sums.data()});
  }
  clearBuffer();
}

double Stream::Query(double q) {
  if (!l_.empty()) {
    flush();
    return query(q);
  }
  if (values() == 0) return 0;
  auto i = static_cast<std::size_t>(static_cast<double>(values()) * q);
  if (i > 0) --i;
  maybeSort();
  i = std::min<std::size_t>(i, values() - 1);
  if (nr_ == 0) return b_[i];
  double at = 0;
  std::size_t seen = 0;
  forEachEntry([&](double v, std::size_t c) {
    if (seen <= i && i < seen + c) at = v;
    seen += c;
  });
  return at;
}

// The entry whose possible ranks reach least far from q*n on either side:
// [rmin, rmin + Delta], or for an entry that copies of its value joined,
// every rank in [rmin + Delta, rmin] is its value's. Some entry lies within
// e*n/4 of it (the last one whose rmin + Delta is at most q*n + e*n/4), so
// the pick does too. No entry's least possible rank lies below the rmin of
// the one before plus one, which ends the walk.
double Stream::query(double q) const {
  const double target = q * n_;
  double rmin = 0;
  double best = std::numeric_limits<double>::infinity();
  const Sample* pick = &l_.front();
  for (const Sample& c : l_) {
    if (rmin + 1 - target >= best) break;
    rmin += c.Width;
    const double err = std::max(std::max(target - rmin, rmin + c.Delta - target), 0.0);
    if (err < best) {
      best = err;
      pick = &c;
    }
  }
  return pick->Value;
}

void Stream::Reset() {
  l_.clear();
  clearBuffer();
  n_ = 0;
  hadNaN_ = false;
}

}  // namespace qm::perks::quantile
