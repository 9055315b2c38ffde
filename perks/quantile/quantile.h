// Targeted quantile stream: estimates chosen quantiles (here the 99th
// percentile) of an unbounded stream of numbers in little memory.
//
// The summary is a sorted list of entries, each standing for a run of
// observed values with bounds on its rank. New values collect in a buffer of
// 500 that is sorted and merged into the summary; neighbouring entries are
// merged in the same pass while the rank uncertainty they would carry stays
// within the error allowed at their ranks, which is tightest at the targets.
// The summary stays small whatever order the values come in (ascending,
// descending, converging or repeated): the least value keeps an entry of its
// own, a value that fills much of a buffer and is already in the summary
// joins its entry, and the entries next to where the latest values crowd in
// are left whole for the next merge.
//
// For a target q and error bound e, once 500 or more values came in since the
// last reset, Query(q) answers the value whose rank is nearest q times the
// count as far as the summary knows: within e/4 times the count of it (or
// half a rank, while the summary is still exact), so well inside the bound.
// Below 500 values the answer is read from the sorted buffer: the k-th
// smallest value, k = max(1, floor(count * q)).
//
// No lock: the owner calls it from one task.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

namespace qm::perks::quantile {

// One summary entry: a value that stands for `Width` observations, the
// largest of them, whose rank is known to within `Delta`. With rmin the
// widths up to and including the entry, at least rmin values are at most
// `Value`, and the least rank `Value` holds is at most rmin + `Delta`: below
// rmin, that is a negative `Delta`, once copies of the value joined it.
struct Sample {
  double Value = 0;
  double Width = 0;
  double Delta = 0;
};

using Samples = std::vector<Sample>;

class Stream {
 public:
  // Values taken before a flush into the summary.
  static constexpr std::size_t kBufferSize = 500;

  // Insert appends to the buffer; every 500th value sorts it, merges it into
  // the summary and compresses the summary. A value with the bits of the one
  // before it lengthens that one's run instead of taking a slot of its own.
  void Insert(double v) {
    const auto u = std::bit_cast<std::uint64_t>(v);
    sorted_ = false;
    if (u == last_ && tail_ > 0) {
      if (++tail_ == tailStop_) flushCompressed();
      return;
    }
    if (u != last_ && ne_ < limit_) {
      b_[ne_++] = v;
      last_ = u;
      return;
    }
    insertSlow(v);
  }
  // The estimate of the value at quantile q; 0 for an empty stream. Merges
  // the buffer into the summary (without compressing) when the summary is
  // not empty, so a second Query with no insert between gives the same.
  double Query(double q);
  // Forgets every value; the error bound, the targets and the storage stay.
  void Reset();
  // Takes effect for every later merge and query.
  void SetEpsilon(double e) { epsilon_ = e; }
  double Epsilon() const { return epsilon_; }

  // Values counted since the last reset (summary and buffer).
  double Count() const { return n_ + static_cast<double>(values()); }
  // The summary, ascending by value (tests and benchmarks).
  const Samples& Summary() const { return l_; }
  // Values in the buffer (each value of a run counts).
  std::size_t Buffered() const { return values(); }

 private:
  friend Stream NewTargeted(std::initializer_list<double> targets);

  // The buffer holds entries from the front, each a value in the order the
  // values came (or sorted), and from the back one word per entry that
  // stands for more than one value: its index and count, the newest lowest.
  // A run of k takes 2 slots where its values took k, so the buffer never
  // needs more than 500 slots, the room the values alone would take. The
  // last entry's run is counted in tail_ until another entry comes or the
  // buffer is read.
  static std::uint64_t runWord(std::size_t entry, std::size_t count) {
    return static_cast<std::uint64_t>(entry) << 32 | count;
  }
  static std::size_t runEntry(double w) { return std::bit_cast<std::uint64_t>(w) >> 32; }
  static std::size_t runCount(double w) { return std::bit_cast<std::uint64_t>(w) & 0xffffffff; }
  std::size_t values() const { return std::size_t{ne_} + extra_ + tail_; }
  std::size_t used() const { return std::size_t{ne_} + nr_; }  // slots
  // A run that starts, an entry with no room left or the last value before
  // the flush.
  void insertSlow(double v);
  // The last entry's run into a word.
  void seal();
  // Twice the room (4 slots at first, at most 500), the run words moved to the
  // new back.
  void grow();
  void setLimit();
  void clearBuffer();
  // f(value, count) for every entry, in order.
  template <class F>
  void forEachEntry(F f) const;

  // The last entries taken, whose entries may be kept whole (see
  // mergeCompress).
  static constexpr std::size_t kRecent = 16;
  // A value with this many copies in a buffer joins its summary entry (see
  // merge).
  static constexpr std::size_t kJoinAtLeast = kBufferSize / 8;

  // Largest rank uncertainty (Width + Delta) allowed to an entry whose
  // ranks lie within [lo, hi], with n values in the summary.
  double allowed(double lo, double hi, double n) const;
  void maybeSort();
  void sortFew();
  void sortRuns();
  void flush();
  void merge();
  // Into scratch_; recent: the last entries taken, largest first.
  template <class Runs>
  void mergeCompress(std::size_t ne, const Runs& runs, const double* recent, std::size_t nrecent);
  void flushCompressed();
  double query(double q) const;

  double epsilon_ = 0.01;
  double n_ = 0;  // total Width in the summary
  std::vector<double> targets_;
  Samples l_;
  Samples scratch_;         // merge output, swapped with l_; keeps its room
  std::vector<double> b_;   // the insert buffer: values of Width 1, Delta 0
  std::uint64_t last_ = 0;  // the bits of the last entry, if any
  // Slots, entries or values of the buffer: never more than kBufferSize.
  using Counter = std::uint16_t;
  Counter ne_ = 0;        // entries
  Counter nr_ = 0;        // run words
  Counter extra_ = 0;     // values in the words' runs beyond one each
  Counter tail_ = 0;      // values of the last entry beyond one, not in a word
  Counter limit_ = 0;     // an entry below it fits, and its value is not the 500th
  Counter tailStop_ = 0;  // the tail_ that makes 500 values
  Counter arrived_ = 0;   // entries from this one on are in the order they came
  bool sorted_ = true;
  bool hadNaN_ = false;  // since the last reset

  // A buffer's counts fit the counters, and a run word's halves and the
  // sorts' 32-bit counts hold any index or count of a buffer.
  static_assert(kBufferSize <= std::numeric_limits<Counter>::max());
  static_assert(kBufferSize <= std::numeric_limits<std::uint32_t>::max());
};

// A stream whose error is concentrated on `targets` (each in (0, 1)), with
// the error bound 0.01.
Stream NewTargeted(std::initializer_list<double> targets);

}  // namespace qm::perks::quantile
