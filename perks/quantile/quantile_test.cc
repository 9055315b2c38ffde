#include "perks/quantile/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "perks/quantile/orders_test_util.h"

namespace qm::perks::quantile {
namespace {

Stream Made(double epsilon = 0.01) {
  Stream s = NewTargeted({0.99});
  s.SetEpsilon(epsilon);
  return s;
}

TEST(Quantile, EmptyAndResetAnswerZero) {
  Stream s = Made();
  EXPECT_EQ(s.Query(0.99), 0);
  for (int i = 0; i < 1234; ++i) s.Insert(i);
  EXPECT_NE(s.Query(0.99), 0);
  s.Reset();
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.Count(), 0);
}

TEST(Quantile, SmallCountsReadTheSortedBuffer) {
  struct Case {
    std::vector<double> in;
    double want;
  } cases[] = {
      {{7}, 7}, {{5, 9}, 5}, {{9, 5}, 5}, {{3, 1, 2}, 2},  // k = floor(3 * 0.99) = 2
  };
  for (const auto& c : cases) {
    Stream s = Made();
    for (double v : c.in) s.Insert(v);
    EXPECT_EQ(s.Query(0.99), c.want) << c.in.size();
  }
  std::vector<double> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 1);
  for (int order = 0; order < 3; ++order) {
    if (order == 1) std::reverse(hundred.begin(), hundred.end());
    if (order == 2) std::shuffle(hundred.begin(), hundred.end(), std::mt19937(5));
    Stream s = Made();
    for (double v : hundred) s.Insert(v);
    EXPECT_EQ(s.Query(0.99), 99) << order;
  }
}

// The buffer's sort orders any doubles as a comparison would: signs,
// zeros, infinities, fractions, whole numbers sharing most of their bits.
TEST(Quantile, BufferSortsAnyValues) {
  std::mt19937_64 rng(9);
  std::vector<double> pool = {-std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::infinity(),
                              -1e308,
                              1e308,
                              -0.0,
                              0.0,
                              std::numeric_limits<double>::denorm_min(),
                              -std::numeric_limits<double>::denorm_min()};
  std::uniform_real_distribution<double> u(-1e6, 1e6);
  for (size_t size : {63, 64, 200, 499}) {
    std::vector<double> in(pool.begin(), pool.end());
    while (in.size() < size) {
      const double x = u(rng);
      in.push_back(in.size() % 3 == 0 ? x : std::floor(std::abs(x)) * 1000);
    }
    std::shuffle(in.begin(), in.end(), rng);
    Stream s = Made();
    for (double v : in) s.Insert(v);
    std::vector<double> want = in;
    std::sort(want.begin(), want.end());
    // Query(q) with floor(size * q) = k reads the k-th smallest.
    for (size_t k = 1; k < size; ++k) {
      const double q = (static_cast<double>(k) + 0.5) / static_cast<double>(size);
      ASSERT_EQ(s.Query(q), want[k - 1]) << size << " k=" << k;
    }
  }
}

// The 500th value flushes however the values come: each value of a run
// counts, and a run may end the buffer or go on past the flush.
TEST(Quantile, NothingMergedBefore500) {
  struct Case {
    const char* name;
    double (*value)(int i);  // the i-th value, i from 0
    double want;             // Query(0.99) at 499 values: k = floor(499 * 0.99) = 494
  } cases[] = {
      {"descending", [](int i) { return 499.0 - i; }, 494},
      {"one run", [](int) { return 7.0; }, 7},
      {"runs of 7", [](int i) { return static_cast<double>(100 - i / 7); }, 100},
      {"runs and singles", [](int i) { return i % 3 == 0 ? i : 1000.0; }, 1000},
  };
  for (const Case& c : cases) {
    Stream s = Made();
    for (int i = 0; i < 499; ++i) s.Insert(c.value(i));
    EXPECT_TRUE(s.Summary().empty()) << c.name;
    EXPECT_EQ(s.Buffered(), 499u) << c.name;
    EXPECT_EQ(s.Count(), 499) << c.name;
    EXPECT_EQ(s.Query(0.99), c.want) << c.name;
    EXPECT_TRUE(s.Summary().empty()) << c.name;
    s.Insert(c.value(499));
    EXPECT_FALSE(s.Summary().empty()) << c.name;
    EXPECT_EQ(s.Buffered(), 0u) << c.name;
    EXPECT_EQ(s.Count(), 500) << c.name;
    s.Insert(c.value(499));
    EXPECT_EQ(s.Buffered(), 1u) << c.name;
  }
}

TEST(Quantile, OrderedThousandsGiveTheNearestRank) {
  // The nearest rank to 0.99 * 1000, not the maximum: within a quarter of
  // the bound (2.5 ranks at 0.01, the exact rank at 0.001).
  struct Case {
    const char* name;
    double epsilon;
    bool ascending;
  } cases[] = {
      {"ascending", 0.01, true},
      {"descending", 0.01, false},
      {"ascending fine", 0.001, true},
      {"descending fine", 0.001, false},
  };
  for (const auto& c : cases) {
    Stream s = Made(c.epsilon);
    for (int i = 1; i <= 1000; ++i) s.Insert(c.ascending ? i : 1001 - i);
    double got = s.Query(0.99);
    EXPECT_LE(std::abs(got - 990), 1000 * c.epsilon / 4 + 0.5) << c.name << ": " << got;
  }
}

TEST(Quantile, QueryIsStableAndResetKeepsEpsilon) {
  Stream s = Made(0.001);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0, 1e6);
  for (int i = 0; i < 1777; ++i) s.Insert(u(rng));
  double a = s.Query(0.99);
  EXPECT_EQ(s.Query(0.99), a);
  EXPECT_EQ(s.Query(0.99), a);
  s.Reset();
  EXPECT_EQ(s.Epsilon(), 0.001);
  EXPECT_TRUE(s.Summary().empty());
}

// Counts of values at most / below a value among those inserted so far.
class ExactRanks {
 public:
  explicit ExactRanks(const std::vector<double>& all) : sorted_(all), tree_(all.size() + 1) {
    std::sort(sorted_.begin(), sorted_.end());
  }
  void Add(double v) {
    size_t i = std::lower_bound(sorted_.begin(), sorted_.end(), v) - sorted_.begin();
    for (++i; i < tree_.size(); i += i & -i) ++tree_[i];
  }
  size_t Below(double v) const {
    return Prefix(std::lower_bound(sorted_.begin(), sorted_.end(), v) - sorted_.begin());
  }
  size_t AtMost(double v) const {
    return Prefix(std::upper_bound(sorted_.begin(), sorted_.end(), v) - sorted_.begin());
  }

 private:
  size_t Prefix(size_t i) const {
    size_t sum = 0;
    for (; i > 0; i -= i & -i) sum += tree_[i];
    return sum;
  }
  std::vector<double> sorted_;
  std::vector<size_t> tree_;
};

// How far the ranks the answer holds among the values so far lie from q*n
// (0 when they cover it); -1 when it was never inserted.
double RankDistance(double answer, const ExactRanks& ranks, double n, double q) {
  const double lo = static_cast<double>(ranks.Below(answer)) + 1;
  const double hi = static_cast<double>(ranks.AtMost(answer));
  if (hi < lo) return -1;
  const double t = q * n;
  return hi < t ? t - hi : lo > t ? lo - t : 0;
}

// A quarter of the bound, or half a rank where the summary is still exact
// and q*n falls between two ranks.
double Allowance(double n, double e) { return std::max(e * n / 4, 0.5); }

struct Kind {
  const char* name;
  bool distinct;  // the largest value is very likely unique
};
constexpr Kind kKinds[] = {
    {"uniform", true},   {"exponential", true}, {"pareto", true}, {"constant", false},
    {"ascending", true}, {"descending", true},  {"ties", false},
};

std::vector<double> Values(const std::string& kind, size_t n, uint64_t seed = 0) {
  std::mt19937_64 rng(std::hash<std::string>()(kind) + seed);
  std::vector<double> v(n);
  std::uniform_real_distribution<double> u(0, 1);
  for (auto& x : v) {
    if (kind == "exponential") {
      x = std::floor(std::exponential_distribution<double>(1e-5)(rng));
    } else if (kind == "pareto") {  // shape 1.1: a heavy tail
      x = std::floor(1000 / std::pow(1 - u(rng), 1 / 1.1));
    } else if (kind == "constant") {
      x = 42;
    } else if (kind == "ties") {  // few distinct values
      x = std::floor(u(rng) * 20);
    } else {
      x = std::floor(u(rng) * 1e9);
    }
  }
  if (kind == "ascending") std::sort(v.begin(), v.end());
  if (kind == "descending") std::sort(v.rbegin(), v.rend());
  return v;
}

// Every count at the families' bound; at the finer bound every 29th and
// those around each flush, which keeps the run short.
bool Probed(size_t count, double e) {
  return e == 0.01 || count < Stream::kBufferSize || count % 29 == 0 || count % 500 <= 1 ||
         count % 500 == 499;
}

// Queried as the values come in, on a copy (a query merges
// the buffer into the summary, which would change how the stream runs).
// Below 500 values the answer is the exact k-th smallest; from there on it
// ranks within a quarter of the bound from q*n, so never the maximum once
// the values are many and distinct.
TEST(Quantile, NearestRankAtEveryCount) {
  constexpr size_t kCount = 20000;
  for (const Kind& kind : kKinds) {
    const std::vector<double> values = Values(kind.name, kCount);
    for (double e : {0.01, 0.001}) {
      Stream s = Made(e);
      Stream probe;
      ExactRanks ranks(values);
      std::vector<double> head;  // the first values, sorted
      double largest = -1;
      size_t failures = 0;
      auto fail = [&](size_t count) -> ::testing::AssertionResult {
        ++failures;
        return ::testing::AssertionFailure() << kind.name << " e=" << e << " n=" << count;
      };
      for (size_t i = 0; i < kCount && failures < 3; ++i) {
        const double v = values[i];
        s.Insert(v);
        ranks.Add(v);
        largest = std::max(largest, v);
        const size_t count = i + 1;
        if (!Probed(count, e)) continue;
        probe = s;  // keeps the probe's storage: no allocation per count
        const double got = probe.Query(0.99);
        if (count < Stream::kBufferSize) {
          head.insert(std::upper_bound(head.begin(), head.end(), v), v);
          const size_t k = std::max<size_t>(1, static_cast<size_t>(count * 0.99));
          if (got != head[k - 1]) ADD_FAILURE() << fail(count).message() << ": " << got;
          continue;
        }
        const double n = static_cast<double>(count);
        const double d = RankDistance(got, ranks, n, 0.99);
        if (d < 0 || d > Allowance(n, e)) {
          ADD_FAILURE() << fail(count).message() << ": " << got << " is " << d << " ranks off";
        }
        if (kind.distinct && count >= 1000 && got == largest) {
          ADD_FAILURE() << fail(count).message() << ": the maximum";
        }
      }
      EXPECT_EQ(failures, 0u) << kind.name << " e=" << e;
      // The summary stays small against the count.
      EXPECT_LT(s.Summary().size(), e == 0.01 ? 100u : 1000u) << kind.name << " e=" << e;
    }
  }
}

// As the metrics task uses it: a second of values, one Query, a Reset; and
// a long stream queried in place every so often without a reset.
TEST(Quantile, NearestRankPerSecondAndWhenQueriedInPlace) {
  std::mt19937_64 rng(11);
  Stream s = Made(0.01);
  for (int second = 0; second < 60; ++second) {
    const size_t count = std::uniform_int_distribution<size_t>(500, 30000)(rng);
    const Kind& kind = kKinds[static_cast<size_t>(second) % std::size(kKinds)];
    const std::vector<double> values = Values(kind.name, count, static_cast<uint64_t>(second));
    ExactRanks ranks(values);
    for (double v : values) {
      s.Insert(v);
      ranks.Add(v);
    }
    const double n = static_cast<double>(count);
    const double d = RankDistance(s.Query(0.99), ranks, n, 0.99);
    EXPECT_GE(d, 0) << "second " << second;
    EXPECT_LE(d, Allowance(n, 0.01)) << "second " << second << " " << kind.name << " n=" << n;
    s.Reset();
  }

  const std::vector<double> values = Values("exponential", 100000);
  ExactRanks ranks(values);
  Stream t = Made(0.01);
  for (size_t i = 0; i < values.size(); ++i) {
    t.Insert(values[i]);
    ranks.Add(values[i]);
    if ((i + 1) % 777 == 0) {
      const double n = static_cast<double>(i + 1);
      const double d = RankDistance(t.Query(0.99), ranks, n, 0.99);
      EXPECT_TRUE(d >= 0 && d <= Allowance(n, 0.01)) << "n=" << n << ": " << d << " ranks off";
    }
  }
}

// Orders that made the summary grow with the count, each entry a value
// stuck at the error allowed. Here the summary stays within a bound that does
// not grow with the count (after every flush), and the answer within the
// rank bound at counts along the way.
TEST(Quantile, SummaryStaysSmallInEveryOrder) {
  constexpr std::size_t kCount = 100000;
  const std::size_t checkAt[] = {1000, 3000, 10000, 30000, kCount};
  for (const testutil::Order& order : testutil::Orders()) {
    const std::vector<double> values = order.values(kCount, 17);
    for (double e : {0.01, 0.001}) {
      Stream s = Made(e);
      std::size_t most = 0;
      const std::size_t* next = std::begin(checkAt);
      for (std::size_t i = 0; i < kCount; ++i) {
        s.Insert(values[i]);
        if (s.Buffered() == 0) most = std::max(most, s.Summary().size());
        if (i + 1 != *next) continue;
        ++next;
        Stream probe = s;
        const double got = probe.Query(0.99);
        const auto count = static_cast<double>(i + 1);
        double below = 0, atMost = 0;
        for (const double* v = values.data(); v <= &values[i]; ++v) {
          below += *v < got;
          atMost += *v <= got;
        }
        const double t = 0.99 * count;
        const double off = atMost < t ? t - atMost : below + 1 > t ? below + 1 - t : 0;
        EXPECT_LE(off, Allowance(count, e)) << order.name << " e=" << e << " n=" << count;
      }
      EXPECT_LE(most, e == 0.01 ? 100u : 600u) << order.name << " e=" << e;
    }
  }
}

}  // namespace
}  // namespace qm::perks::quantile
