// Targeted quantile stream: estimates chosen quantiles (here the 99th
// percentile) of an unbounded stream of numbers in little memory.
//
// The summary is a sorted list of entries, each standing for a run of
// observed values with bounds on its rank. New values collect in a buffer of
// 500 that is sorted and merged into the summary; neighbouring entries are
// merged in the same pass while the rank uncertainty they would carry stays
// within the error allowed at their ranks, which is tightest at the targets.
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

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace qm::perks::quantile {

// One summary entry: a value that stands for `Width` observations, the
// largest of them, whose rank is known to within `Delta`.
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
  // the summary and compresses the summary.
  void Insert(double v) {
    // The buffer grows to its full room on first use and keeps it, so a
    // stream that sees few values a second stays small.
    b_.push_back(v);
    sorted_ = false;
    if (b_.size() >= kBufferSize) flushCompressed();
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
  double Count() const { return n_ + static_cast<double>(b_.size()); }
  // The summary, ascending by value (tests and benchmarks).
  const Samples& Summary() const { return l_; }
  std::size_t Buffered() const { return b_.size(); }

 private:
  friend Stream NewTargeted(std::initializer_list<double> targets);

  // Largest rank uncertainty (Width + Delta) allowed to an entry whose
  // ranks lie within [lo, hi], with n values in the summary.
  double allowed(double lo, double hi, double n) const;
  void maybeSort();
  void flush();
  void merge();
  void mergeCompress(std::size_t nb);
  void flushCompressed();
  double query(double q) const;

  double epsilon_ = 0.01;
  double n_ = 0;  // total Width in the summary
  std::vector<double> targets_;
  Samples l_;
  Samples scratch_;        // merge output, swapped with l_; keeps its room
  std::vector<double> b_;  // the insert buffer: values of Width 1, Delta 0
  bool sorted_ = true;
  bool hadNaN_ = false;  // since the last reset
};

// A stream whose error is concentrated on `targets` (each in (0, 1)), with
// the error bound 0.01.
Stream NewTargeted(std::initializer_list<double> targets);

}  // namespace qm::perks::quantile
