#include "perks/quantile/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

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
      {{7}, 7},
      {{5, 9}, 5},
      {{9, 5}, 5},
      {{3, 1, 2}, 2},  // k = floor(3 * 0.99) = 2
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

TEST(Quantile, NothingMergedBefore500) {
  Stream s = Made();
  for (int i = 499; i >= 1; --i) s.Insert(i);
  EXPECT_TRUE(s.Summary().empty());
  EXPECT_EQ(s.Buffered(), 499u);
  EXPECT_EQ(s.Query(0.99), 494);  // k = floor(499 * 0.99)
  EXPECT_TRUE(s.Summary().empty());
  s.Insert(500);
  EXPECT_FALSE(s.Summary().empty());
  EXPECT_EQ(s.Buffered(), 0u);
}

TEST(Quantile, OrderedThousands) {
  struct Case {
    const char* name;
    double epsilon;
    bool ascending;
    double want;
  } cases[] = {
      {"ascending", 0.01, true, 1000},
      {"descending", 0.01, false, 1000},
  };
  for (const auto& c : cases) {
    Stream s = Made(c.epsilon);
    for (int i = 1; i <= 1000; ++i) s.Insert(c.ascending ? i : 1001 - i);
    EXPECT_EQ(s.Query(0.99), c.want) << c.name;
  }
  // With the bound 0.001 the answer must rank within 989..991 of 1000.
  Stream s = Made(0.001);
  for (int i = 1; i <= 1000; ++i) s.Insert(i);
  double got = s.Query(0.99);
  EXPECT_GE(got, 989);
  EXPECT_LE(got, 991);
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

// The answer holds a rank within [(q - e) n, (q + e) n].
::testing::AssertionResult WithinBound(double answer, const ExactRanks& ranks, double n, double q,
                                       double e) {
  double lo = static_cast<double>(ranks.Below(answer)) + 1;
  double hi = static_cast<double>(ranks.AtMost(answer));
  if (hi < 1) return ::testing::AssertionFailure() << answer << " was never inserted";
  if (hi >= (q - e) * n - 1e-9 && lo <= (q + e) * n + 1e-9) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "answer " << answer << " ranks " << lo << ".." << hi
                                       << " of " << n << ", want " << (q - e) * n << ".."
                                       << (q + e) * n;
}

std::vector<double> Stream100k(const std::string& kind) {
  const size_t n = 100000;
  std::mt19937_64 rng(std::hash<std::string>()(kind));
  std::vector<double> v(n);
  std::uniform_real_distribution<double> u(0, 1);
  for (auto& x : v) {
    if (kind == "uniform" || kind == "ascending" || kind == "descending") {
      x = std::floor(u(rng) * 1e9);
    } else if (kind == "exponential") {
      x = std::floor(std::exponential_distribution<double>(1e-5)(rng));
    } else if (kind == "heavy") {  // Pareto, shape 1.1
      x = std::floor(1000 / std::pow(1 - u(rng), 1 / 1.1));
    } else {  // few distinct values: many ties
      x = std::floor(u(rng) * 20);
    }
  }
  if (kind == "ascending") std::sort(v.begin(), v.end());
  if (kind == "descending") std::sort(v.rbegin(), v.rend());
  return v;
}

// Every count up to 1600, then every 61st and those around each flush.
bool Checked(size_t count) {
  return count <= 1600 || count % 61 == 0 || count % 500 <= 1 || count % 500 == 499;
}

TEST(Quantile, RankWithinBoundAtEveryCount) {
  for (const char* kind :
       {"uniform", "exponential", "heavy", "ascending", "descending", "ties"}) {
    const std::vector<double> values = Stream100k(kind);
    for (double e : {0.01, 0.001}) {
      Stream s = Made(e);
      ExactRanks ranks(values);
      size_t failures = 0;
      for (size_t i = 0; i < values.size(); ++i) {
        s.Insert(values[i]);
        ranks.Add(values[i]);
        const size_t count = i + 1;
        if (count < Stream::kBufferSize || !Checked(count)) continue;
        Stream probe = s;  // a query merges the buffer; keep the stream as it runs
        auto r = WithinBound(probe.Query(0.99), ranks, static_cast<double>(count), 0.99, e);
        if (!r && ++failures <= 3) ADD_FAILURE() << kind << " e=" << e << " n=" << count << ": "
                                                 << r.message();
      }
      EXPECT_EQ(failures, 0u) << kind << " e=" << e;
      // The summary stays small against the count.
      EXPECT_LT(s.Summary().size(), e == 0.01 ? 400u : 3000u) << kind << " e=" << e;
    }
  }
}

// As the metrics task uses it: a second of values, one Query, a Reset; and
// a stream queried in place every so often without a reset.
TEST(Quantile, RankWithinBoundPerSecondAndWhenQueriedInPlace) {
  std::mt19937_64 rng(11);
  std::exponential_distribution<double> ex(1e-4);
  Stream s = Made(0.001);
  for (int second = 0; second < 60; ++second) {
    size_t count = std::uniform_int_distribution<size_t>(1, 30000)(rng);
    std::vector<double> values(count);
    for (auto& v : values) v = std::floor(ex(rng));
    ExactRanks ranks(values);
    for (double v : values) {
      s.Insert(v);
      ranks.Add(v);
    }
    double got = s.Query(0.99);
    if (count >= Stream::kBufferSize) {
      EXPECT_TRUE(WithinBound(got, ranks, static_cast<double>(count), 0.99, 0.001))
          << "second " << second;
    }
    s.Reset();
  }

  std::vector<double> values = Stream100k("uniform");
  values.resize(20000);
  ExactRanks ranks(values);
  Stream t = Made(0.01);
  for (size_t i = 0; i < values.size(); ++i) {
    t.Insert(values[i]);
    ranks.Add(values[i]);
    if ((i + 1) % 777 == 0) {
      EXPECT_TRUE(WithinBound(t.Query(0.99), ranks, static_cast<double>(i + 1), 0.99, 0.01))
          << i + 1;
    }
  }
}

}  // namespace
}  // namespace qm::perks::quantile
