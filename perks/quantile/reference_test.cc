// The stream against a plain model of the same algorithm: a comparison
// sort, the merge into a second list, the compression with the allowed
// error worked out for every entry. Every summary and every answer must be
// the same to the bit, so the stream's faster passes change nothing that
// reaches the telemetry.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "perks/quantile/quantile.h"

namespace qm::perks::quantile {
namespace {

class Model {
 public:
  Model(std::initializer_list<double> targets, double e) : targets_(targets), e_(e) {}

  void Insert(double v) {
    // A value with the bits of the last one lengthens its run; the runs
    // begun since the buffer was last sorted are in the order they came.
    if (b_.empty() || Bits(v) != lastBits_) {
      recent_.push_back(v);
    } else {
      runs_ = true;
    }
    lastBits_ = Bits(v);
    b_.push_back(v);
    sorted_ = false;
    if (b_.size() >= Stream::kBufferSize) {
      for (double x : b_) nan_ = nan_ || std::isnan(x);
      const std::vector<bool> whole = nan_ ? std::vector<bool>() : Pins();
      flush();
      compress(whole);
    }
  }

  // What a query does to the state: merges the buffer into a summary
  // (without compressing), or sorts it. The answer read from a summary is
  // the same function of it in both, so only the buffer's is modelled: that
  // one, or none.
  std::optional<double> Query(double q) {
    if (!l_.empty()) {
      flush();
      return std::nullopt;
    }
    if (b_.empty()) return 0;
    auto i = static_cast<std::size_t>(static_cast<double>(b_.size()) * q);
    if (i > 0) --i;
    sort();
    return b_[std::min(i, b_.size() - 1)];
  }

  void Reset() {
    l_.clear();
    b_.clear();
    recent_.clear();
    runs_ = false;
    n_ = 0;
    sorted_ = true;
    nan_ = false;
  }

  const Samples& Summary() const { return l_; }

 private:
  // The stream's order: below 64 values the comparison sort's, else the
  // order of the doubles' bits as signed-magnitude numbers (which places
  // -0.0 before 0.0 and NaNs at the ends). Once per insert: sorted again,
  // -0.0 and 0.0 might change places.
  static std::uint64_t Key(double v) {
    const auto u = std::bit_cast<std::uint64_t>(v);
    return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
  }

  void sort() {
    if (sorted_) return;
    sorted_ = true;
    recent_.clear();
    if (b_.size() < 64) {
      std::sort(b_.begin(), b_.end());
    } else {
      std::sort(b_.begin(), b_.end(), [](double a, double b) { return Key(a) < Key(b); });
    }
    lastBits_ = Bits(b_.back());
    // How many values of the buffer have the bits of each.
    copies_.assign(b_.size(), 0);
    for (std::size_t k = 0, from = 0; k <= b_.size(); ++k) {
      if (k < b_.size() && Bits(b_[k]) == Bits(b_[from])) continue;
      for (std::size_t j = from; j < k; ++j) copies_[j] = k - from;
      from = k;
    }
  }

  // A value with the bits of the entry just below it, with nothing else
  // between, joins that entry when the buffer holds at least an eighth of
  // its size of copies of it.
  void flush() {
    if (b_.empty()) return;
    sort();
    Samples out;
    std::size_t i = 0;
    bool atOld = false;
    for (std::size_t k = 0; k < b_.size(); ++k) {
      const double v = b_[k];
      while (i < l_.size() && l_[i].Value <= v) {
        out.push_back(l_[i++]);
        atOld = true;
      }
      if (atOld && copies_[k] >= Stream::kBufferSize / 8 && Bits(out.back().Value) == Bits(v)) {
        out.back().Width += 1;
        out.back().Delta -= 1;
        continue;
      }
      atOld = false;
      const double delta = i < l_.size() ? l_[i].Width + l_[i].Delta - 1 : 0;
      out.push_back(Sample{v, 1, delta});
    }
    out.insert(out.end(), l_.begin() + static_cast<std::ptrdiff_t>(i), l_.end());
    n_ += static_cast<double>(b_.size());
    l_ = out;
    b_.clear();
    recent_.clear();
    runs_ = false;
  }

  // Before the flush: which entries of the merged summary take part in no
  // merge besides the least. For each of the last 16 runs begun since the
  // last sort whose value lands where at least 4 entries of the buffer do,
  // and 16 times the buffer's share that the width of the entry above has of
  // the summary: the last entry with its bits and the one above it. The
  // buffer's entries are its values, or its distinct values once a run
  // formed (the stream then keeps each value's count in one entry).
  std::vector<bool> Pins() {
    std::vector<double> last(recent_.end() - std::min<std::ptrdiff_t>(16, std::ssize(recent_)),
                             recent_.end());
    sort();
    std::vector<double> merged;  // the values of the merged summary, joins apart
    {
      std::size_t i = 0;
      bool atOld = false;
      for (std::size_t k = 0; k < b_.size(); ++k) {
        const double v = b_[k];
        while (i < l_.size() && l_[i].Value <= v) {
          merged.push_back(l_[i++].Value);
          atOld = true;
        }
        if (atOld && copies_[k] >= Stream::kBufferSize / 8 && Bits(merged.back()) == Bits(v))
          continue;
        atOld = false;
        merged.push_back(v);
      }
      for (; i < l_.size(); ++i) merged.push_back(l_[i].Value);
    }
    // The buffer's entries in each gap of the summary: gap g lies below
    // entry g and at or above entry g - 1.
    std::vector<double> crowd(l_.size() + 1);
    for (std::size_t k = 0, g = 0; k < b_.size(); ++k) {
      const double x = b_[k];
      while (g < l_.size() && l_[g].Value <= x) ++g;
      crowd[g] += !(runs_ && k > 0 && Bits(x) == Bits(b_[k - 1]));
    }
    std::vector<bool> whole(merged.size());
    const double total = static_cast<double>(b_.size());
    const auto byValue = [](double v, const Sample& s) { return v < s.Value; };
    for (double v : last) {
      const auto g =
          static_cast<std::size_t>(std::upper_bound(l_.begin(), l_.end(), v, byValue) - l_.begin());
      if (g == l_.size()) continue;
      if (crowd[g] < 4 || crowd[g] * n_ < 16 * total * l_[g].Width) continue;
      for (auto k = static_cast<std::size_t>(std::upper_bound(merged.begin(), merged.end(), v) -
                                             merged.begin());
           k-- > 0 && merged[k] == v;) {
        if (Bits(merged[k]) != Bits(v)) continue;
        whole[k] = true;
        if (k + 1 < merged.size()) whole[k + 1] = true;
        break;
      }
    }
    return whole;
  }

  double allowed(double lo, double hi) const {
    double best = std::numeric_limits<double>::max();
    for (double q : targets_) {
      const double r = std::clamp(q * n_, lo, hi);
      best = std::min(best, std::max(e_ * r / q, e_ * (n_ - r) / (1 - q)) / 2);
    }
    return best;
  }

  // In place: kept entries written from the back, over entries read. The
  // least entry and those marked whole neither absorb nor are absorbed.
  void compress(std::vector<bool> whole) {
    const std::size_t m = l_.size();
    if (m < 2) return;
    whole.resize(m);
    whole[0] = true;
    std::size_t w = m - 1;
    Sample x = l_[w];
    bool xWhole = whole[w];
    double xmin = n_;
    for (std::size_t i = m - 1; i-- > 0;) {
      const Sample c = l_[i];
      const double cmin = xmin - x.Width;
      const bool fits = !xWhole && !whole[i] &&
                        c.Width + x.Width + x.Delta <= allowed(cmin - c.Width + 1, xmin + x.Delta);
      if (!fits) l_[w--] = std::exchange(x, c);
      if (fits) x.Width += c.Width;
      if (!fits) xmin = cmin;
      if (!fits) xWhole = whole[i];
    }
    l_[w] = x;
    l_.erase(l_.begin(), l_.begin() + static_cast<std::ptrdiff_t>(w));
  }

  static std::uint64_t Bits(double v) { return std::bit_cast<std::uint64_t>(v); }

  std::vector<double> targets_;
  double e_;
  double n_ = 0;
  Samples l_;
  std::vector<double> b_;
  std::vector<std::size_t> copies_;  // of the sorted buffer's values, each
  std::vector<double> recent_;       // the values of the runs begun since the last sort
  std::uint64_t lastBits_ = 0;
  bool sorted_ = true;
  bool runs_ = false;  // a value had the bits of the one before, since the last flush
  bool nan_ = false;   // a full buffer held NaN since the last reset
};

std::uint64_t Bits(double v) { return std::bit_cast<std::uint64_t>(v); }

::testing::AssertionResult SameSummary(const Samples& got, const Samples& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << got.size() << " entries, want " << want.size();
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Sample& g = got[i];
    const Sample& w = want[i];
    if (Bits(g.Value) != Bits(w.Value) || Bits(g.Width) != Bits(w.Width) ||
        Bits(g.Delta) != Bits(w.Delta)) {
      return ::testing::AssertionFailure()
             << "entry " << i << ": {" << g.Value << " " << g.Width << " " << g.Delta << "}, want {"
             << w.Value << " " << w.Width << " " << w.Delta << "}";
    }
  }
  return ::testing::AssertionSuccess();
}

// A query of both: the buffer's answer the same, or the summaries the same
// once merged.
::testing::AssertionResult SameAnswer(Stream& s, Model& m, double q) {
  const double got = s.Query(q);
  const std::optional<double> want = m.Query(q);
  if (!want) return SameSummary(s.Summary(), m.Summary());
  if (Bits(got) != Bits(*want)) return ::testing::AssertionFailure() << got << ", want " << *want;
  return ::testing::AssertionSuccess();
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Streams of one kind each. Durations (whole nanoseconds) are what the
// agent feeds; the rest reach the general sort and the edges of the fast one.
std::vector<double> StreamValues(const std::string& kind, std::size_t n, std::mt19937_64& rng) {
  std::vector<double> v(n);
  std::uniform_real_distribution<double> u(0, 1);
  std::exponential_distribution<double> ex(1.0 / 200000);
  const double specials[] = {0.0,    -0.0,   kInf,    -kInf,        kNaN,         -kNaN, 1e308,
                             -1e308, 5e-324, -5e-324, 4294967295.0, 4294967296.0, 0.5,   -1};
  // Runs of equal values of lengths from len(), as a pipeline's commands
  // share one duration.
  auto runs = [&](auto len, auto draw) {
    for (std::size_t i = 0; i < n;) {
      const double x = draw();
      for (std::size_t k = len(); k > 0 && i < n; --k) v[i++] = x;
    }
  };
  auto between = [&](std::size_t lo, std::size_t hi) {
    return [&rng, lo, hi] { return lo + rng() % (hi - lo + 1); };
  };
  auto duration = [&] { return std::floor(ex(rng)) + 1000; };
  bool zero = false;
  if (kind == "runs") {
    runs(between(1, 200), duration);
  } else if (kind == "long runs") {  // over several flushes each
    runs(between(300, 1500), duration);
  } else if (kind == "zero runs") {  // -0.0 next to 0.0, and now and then 1
    runs(between(1, 40), [&] { return u(rng) < 0.1 ? 1.0 : (zero = !zero) ? -0.0 : 0.0; });
  } else if (kind == "special runs") {
    runs(between(1, 120),
         [&] { return u(rng) < 0.5 ? specials[rng() % std::size(specials)] : duration(); });
  } else if (kind == "runs and distinct") {
    runs([&] { return u(rng) < 0.5 ? 1 : between(2, 100)(); }, duration);
  }
  const bool inRuns = std::string(kind).find("runs") != std::string::npos;
  for (std::size_t i = 0; i < n && !inRuns; ++i) {
    double& x = v[i];
    if (kind == "durations") {
      x = std::floor(ex(rng)) + 1000;
    } else if (kind == "wide") {  // whole, every byte of 32 bits in use
      x = std::floor(u(rng) * 4294967296.0);
    } else if (kind == "fractions") {
      x = ex(rng) / 7;
    } else if (kind == "ties") {
      x = std::floor(u(rng) * 5) * 1000;
    } else if (kind == "constant") {
      x = 777;
    } else if (kind == "around 2^32") {  // whole, both sides of the 32-bit sort's limit
      x = 4294967296.0 + std::floor(u(rng) * 64) - 32;
    } else if (kind == "huge") {
      x = std::ldexp(u(rng), static_cast<int>(u(rng) * 2000) - 1000);
    } else if (kind == "signed") {
      x = std::floor((u(rng) - 0.5) * 2e6);
    } else if (kind == "zeros") {  // -0.0 and 0.0 compare equal, differ in bits
      x = u(rng) < 0.5 ? -0.0 : (u(rng) < 0.5 ? 0.0 : std::floor(u(rng) * 10));
    } else if (kind == "specials") {
      x = u(rng) < 0.1 ? specials[rng() % std::size(specials)] : std::floor(ex(rng));
    } else {  // "rare special": durations with one odd value now and then
      x = u(rng) < 0.002 ? specials[rng() % std::size(specials)] : std::floor(ex(rng));
    }
  }
  // The comparison sort (a buffer below 64 values) has no order for NaN:
  // NaNs only come in buffers that fill up, sorted by the radix sort.
  for (std::size_t i = n - n % Stream::kBufferSize; i < n; ++i) {
    if (std::isnan(v[i])) v[i] = 1;
  }
  if (kind == "durations" && n % 3 == 1) std::sort(v.begin(), v.end());
  if (kind == "durations" && n % 3 == 2) std::sort(v.rbegin(), v.rend());
  return v;
}

const char* const kStreamKinds[] = {
    "durations", "wide",        "fractions",    "ties",
    "constant",  "around 2^32", "huge",         "signed",
    "zeros",     "specials",    "rare special", "runs",
    "long runs", "zero runs",   "special runs", "runs and distinct"};

// The families' two bounds, and several targets at once.
struct Config {
  bool threeTargets;
  double epsilon;
};
const Config kConfigs[] = {{false, 0.01}, {false, 0.001}, {true, 0.01}};

Stream MadeStream(const Config& c) {
  Stream s = c.threeTargets ? NewTargeted({0.5, 0.9, 0.99}) : NewTargeted({0.99});
  s.SetEpsilon(c.epsilon);
  return s;
}

Model MadeModel(const Config& c) {
  return c.threeTargets ? Model({0.5, 0.9, 0.99}, c.epsilon) : Model({0.99}, c.epsilon);
}

// Seconds of every kind and length: inserts, the summary compared at each
// flush, a query now and then in the middle of a second (it merges without
// compressing, which the next flush then builds on), the second's query and
// a reset.
TEST(QuantileModel, SameSummaryAndAnswersBitForBit) {
  std::mt19937_64 rng(25);
  for (const Config& setup : kConfigs) {
    Stream s = MadeStream(setup);
    Model m = MadeModel(setup);
    for (int second = 0; second < 300; ++second) {
      const char* kind = kStreamKinds[static_cast<std::size_t>(second) % std::size(kStreamKinds)];
      const std::size_t n = second % 7 == 0 ? rng() % 600 : rng() % 12000;
      const std::vector<double> values = StreamValues(kind, n, rng);
      // A query in the middle sorts a part of the buffer: none where NaNs come.
      const bool midQueries =
          second % 4 == 1 && std::string(kind).find("special") == std::string::npos;
      for (std::size_t i = 0; i < values.size(); ++i) {
        s.Insert(values[i]);
        m.Insert(values[i]);
        if (s.Buffered() == 0) {
          ASSERT_TRUE(SameSummary(s.Summary(), m.Summary()))
              << kind << " e=" << setup.epsilon << " second " << second << " at " << i;
        }
        if (midQueries && i % 1337 == 1336) {
          ASSERT_TRUE(SameAnswer(s, m, 0.99)) << kind << " at " << i;
        }
      }
      for (double q : {0.99, 0.5, 0.001}) {
        ASSERT_TRUE(SameAnswer(s, m, q))
            << kind << " e=" << setup.epsilon << " second " << second << " q=" << q;
      }
      s.Reset();
      m.Reset();
    }
  }
}

// One long stream without a reset, so the summary grows wide and old, in
// each order a family may see.
TEST(QuantileModel, LongStreamsMatch) {
  for (const char* order : {"random", "ascending", "descending", "sawtooth", "runs"}) {
    for (const Config& setup : kConfigs) {
      std::mt19937_64 rng(7);
      std::vector<double> values =
          StreamValues(std::string(order) == "runs" ? "runs" : "durations", 200000, rng);
      if (std::string(order) == "ascending") std::sort(values.begin(), values.end());
      if (std::string(order) == "descending") std::sort(values.rbegin(), values.rend());
      if (std::string(order) == "sawtooth") {
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 4001);
      }
      Stream s = MadeStream(setup);
      Model m = MadeModel(setup);
      for (double v : values) {
        s.Insert(v);
        m.Insert(v);
      }
      EXPECT_TRUE(SameSummary(s.Summary(), m.Summary())) << order << " e=" << setup.epsilon;
      EXPECT_TRUE(SameAnswer(s, m, 0.99)) << order << " e=" << setup.epsilon;
    }
  }
}

// Queries every few values: each sorts the buffer (or merges it), and the
// inserts after it extend what the sort left, a run at the end included.
// Below 64 values the comparison sort orders -0.0 and 0.0 by how they came.
TEST(QuantileModel, RunsQueriedAtAnyFill) {
  std::mt19937_64 rng(31);
  for (const char* kind : {"zero runs", "runs", "runs and distinct", "long runs"}) {
    for (const Config& setup : kConfigs) {
      const std::vector<double> values = StreamValues(kind, 6000, rng);
      Stream s = MadeStream(setup);
      Model m = MadeModel(setup);
      std::size_t nextQuery = 1;
      for (std::size_t i = 0; i < values.size(); ++i) {
        s.Insert(values[i]);
        m.Insert(values[i]);
        if (i + 1 == nextQuery) {
          ASSERT_TRUE(SameAnswer(s, m, 0.99)) << kind << " e=" << setup.epsilon << " at " << i;
          nextQuery += 1 + rng() % 90;
        }
        if (s.Buffered() == 0) {
          ASSERT_TRUE(SameSummary(s.Summary(), m.Summary())) << kind << " at " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qm::perks::quantile
