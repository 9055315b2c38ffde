/*
 * Tests which band the latency histogram counts a duration in, its point names, and the points
 * addSpecimens writes for a family and what it leaves behind. Values also checks that each point's
 * stored name equals its key, and its sorted map lets gmock's ElementsAre compare points in name
 * order. Families come from newFamily through a fill lambda, so each has the 0.99 target.
 */
#include "dbagent/family.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qm::dbagent {
namespace {

namespace tm = core::telemetry;
using ::testing::ElementsAre;
using ::testing::Pair;

// Points as name -> value, sorted; every type is checked to be 'c'.
std::map<std::string, double> Values(const tm::Sample& s) {
  std::map<std::string, double> out;
  for (const auto& [name, sp] : s.Points) {
    EXPECT_EQ(sp.Name, name);
    EXPECT_EQ(sp.Type, tm::kCount) << name;
    out[name] = sp.Value;
  }
  return out;
}

TEST(Histogram, BandOfEachDuration) {
  struct Case {
    double seconds;
    int band;  // 1-based; 0 for none
  } cases[] = {{0.000001, 0}, {0.0000011, 1}, {0.0001, 1}, {0.00010001, 2}, {0.001, 3},
               {1.0, 12},     {1.5, 13},      {3600, 13},  {-1, 0}};
  // 0.000001 sits exactly on the floor and counts nowhere, 1.0 is the inclusive bound of band 12,
  // and 1.5 and 3600 go to the open band 13.
  for (const auto& c : cases) {
    // A fresh histogram per case, so at most one band can read 1.
    histogram h = newLatencyHistogram();
    h.Inc(c.seconds);
    for (size_t i = 0; i < h.Bands().size(); ++i) {
      // A band of 0 matches no index, so every band must read 0.
      EXPECT_EQ(h.Bands()[i].count, static_cast<uint64_t>(i + 1 == size_t(c.band)))
          << c.seconds << " band " << i + 1;
    }
  }
}

TEST(Histogram, ThirteenNamedPointsAfterReset) {
  histogram h = newLatencyHistogram();
  h.Inc(0.002);
  h.Reset();
  tm::Sample s;
  h.AddSpecimen(s);
  const char* bands[] = {"0000000us_0000100us", "0000100us_0000500us", "0000500us_0001000us",
                         "0001000us_0005000us", "0005000us_0010000us", "0010000us_0020000us",
                         "0020000us_0040000us", "0040000us_0080000us", "0080000us_0160000us",
                         "0160000us_0320000us", "0320000us_0640000us", "0640000us_1000000us",
                         "1000000us_inf"};
  auto values = Values(s);
  ASSERT_EQ(values.size(), 13u);
  for (const char* b : bands) {
    std::string name = std::string("host.totals.queries.latency.band_") + b + ".count";
    ASSERT_TRUE(values.contains(name)) << name;
    EXPECT_EQ(values[name], 0);
  }
  // Exact comparison: 1000us must convert to the same double as the literal 0.001.
  EXPECT_EQ(h.Bands()[2].max, 0.001);
  EXPECT_EQ(h.Bands()[11].max, 1.0);
}

TEST(AddSpecimens, PointsOfAFamily) {
  MetricsSettings one;
  MetricsSettings four;
  four.subsampleScale = 4;
  struct Case {
    const char* name;
    const MetricsSettings& cfg;
    familyStats f;
    std::map<std::string, double> want;
  };
  auto fam = [](auto fill) {
    familyStats f = newFamily();
    fill(f);
    return f;
  };
  // Expected values: 3 events at scale 4 give 12; 999 ns gives 3996/1000 = 3 µs and 1500 ns gives
  // 6; lock_time_us is absent when LockTime is 0; one 2500 ns insert gives p99 2.5 and time_us 2.
  Case cases[] = {
      {"idle", one, fam([](familyStats&) {}), {}},
      {"warnings only", one, fam([](familyStats& f) { f.Warnings = 2; }), {{"P.warnings.tput", 2}}},
      {"sub-microsecond time",
       one,
       fam([](familyStats& f) {
         f.Count = 3;
         f.Duration = 999;
       }),
       {{"P.tput", 3}, {"P.time_us", 0}}},
      {"scaled",
       four,
       fam([](familyStats& f) {
         f.Count = 3;
         f.Duration = 999;
         f.LockTime = 1500;
         f.AffectedRows = 1;
         f.ExaminedRows = 2;
         f.NoIndexFlag = 3;
         f.NoGoodIndexFlag = 4;
         f.SlowFlag = 5;
       }),
       {{"P.tput", 12},
        {"P.time_us", 3},
        {"P.lock_time_us", 6},
        {"P.affected_rows.tput", 4},
        {"P.rows_examined.tput", 8},
        {"P.no_index.tput", 12},
        {"P.no_good_index.tput", 16},
        {"P.slow.tput", 20}}},
      {"latency",
       one,
       fam([](familyStats& f) {
         f.Count = 1;
         f.Duration = 2500;
         f.Quantiles.Insert(2500);
       }),
       {{"P.tput", 1}, {"P.time_us", 2}, {"P.p99_latency_us", 2.5}}},
  };
  for (auto& c : cases) {
    tm::Sample s;
    // withDbKind is true, but these settings leave dbKind empty, so no database-kind names appear.
    addSpecimens("P", true, c.f, s, c.cfg);
    EXPECT_EQ(Values(s), c.want) << c.name;
  }
}

TEST(AddSpecimens, ErrorNamesWithAndWithoutDbKind) {
  MetricsSettings cfg;
  cfg.dbKind = "redis";
  for (bool k : {true, false}) {
    familyStats f = newFamily();
    // Two addError calls give count 2 both on the code and on TotalErrors.
    f.addError("oom");
    f.addError("oom");
    tm::Sample s;
    addSpecimens("P", k, f, s, cfg);
    if (k) {
      // ElementsAre follows the map's sorted order: "P.errors.oom" before "P.errors.redis..."
      // before "P.errors.tput".
      EXPECT_THAT(Values(s),
                  ElementsAre(Pair("P.errors.oom.tput", 2), Pair("P.errors.redis.oom.tput", 2),
                              Pair("P.errors.redis.tput", 2), Pair("P.errors.tput", 2)));
    } else {
      EXPECT_THAT(Values(s), ElementsAre(Pair("P.errors.oom.tput", 2), Pair("P.errors.tput", 2)));
    }
  }
  // No database kind configured: as without.
  familyStats f = newFamily();
  f.addError("oom");
  tm::Sample s;
  // Empty dbKind: only errors.tput and errors.oom.tput.
  addSpecimens("P", true, f, s, MetricsSettings{});
  EXPECT_EQ(s.Points.size(), 2u);
}

TEST(AddSpecimens, EmptiesTheFamilyAndKeepsItsBound) {
  familyStats f = newFamily();
  // Differs from the bound newFamily sets, so the check at the end shows the reset keeps a bound
  // set afterwards.
  f.Quantiles.SetEpsilon(0.001);
  f.Count = 9;
  f.Duration = 5;
  f.LockTime = 5;
  f.TotalErrors = 1;
  f.addError("x");
  for (int i = 0; i < 700; ++i) f.Quantiles.Insert(i);
  tm::Sample s;
  addSpecimens("P", false, f, s, MetricsSettings{});
  EXPECT_EQ(f.Count, 0u);
  EXPECT_EQ(f.Duration, 0);
  EXPECT_EQ(f.LockTime, 0);
  EXPECT_EQ(f.TotalErrors, 0u);
  EXPECT_TRUE(f.Errors.empty());
  EXPECT_EQ(f.Quantiles.Count(), 0);
  EXPECT_EQ(f.Quantiles.Epsilon(), 0.001);
  tm::Sample again;
  // With every counter emptied, each point is skipped, so a second call writes nothing.
  addSpecimens("P", false, f, again, MetricsSettings{});
  EXPECT_TRUE(again.Points.empty());
}

}  // namespace
}  // namespace qm::dbagent
