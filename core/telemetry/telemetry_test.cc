/*
 * Tables of inputs and outputs for ScrubMetricNameComponent and DigestNumbers, plus checks that
 * GetObservations copies host, time, value and type for each point and that the JSON form leaves
 * out Type and Rate.
 */
#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qm::core::telemetry {
namespace {

struct TextCase {
  std::string in;
  std::string out;
};

TEST(ScrubMetricNameComponent, Table) {
  const TextCase cases[] = {
      {"", ""},
      {"__Foo--Bar..", "foo_bar_"},
      {"eth0", "eth0"},
      {"Local Area Connection* 12", "local_area_connection_12"},
      {"a?b", "a?b"},
      {"host.queries", "host_queries"},
      {"\\Device\\NPF_{4A2B}", "device_npf_4a2b_"},
      // Every byte of a multi-byte character counts as one "other" byte.
      {"caf\xc3\xa9-x", "caf_x"},
      {"\t\n", ""},
      {"ZZ", "zz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.out) << '"' << c.in << '"';
  }
}

TEST(DigestNumbers, Table) {
  // A '?' already in the text is kept, so "x?1" gives two question marks.
  const TextCase cases[] = {
      {"a1b22c333", "a?b?c?"}, {"7", "?"},     {"", ""}, {"no digits", "no digits"},
      {"12.34.56", "?.?.?"},   {"x?1", "x??"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DigestNumbers(c.in), c.out) << '"' << c.in << '"';
  }
}

TEST(GetObservations, EmptySample) {
  Sample s{42, 1000, {}};
  EXPECT_TRUE(s.GetObservations().empty());
}

TEST(GetObservations, OnePerPointWithTheSampleHostAndTime) {
  Sample s;
  s.Host = 0xDEADBEEFCAFEull;
  s.Timestamp = 1709647629;
  s.Points["host.a"] = {"host.a", 1.5, kCount};
  s.Points["host.b"] = {"host.b", 2, kRunningTotal};
  // The point's own name is sent, not the key it is filed under.
  s.Points["key.c"] = {"host.c", -3, kGauge};

  // Map order is unspecified, so the checks compare names as a set and find each source point by
  // name.
  auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 3u);
  std::set<std::string> names;
  for (const auto& o : obs) {
    names.insert(o.Name);
    EXPECT_EQ(o.Host, s.Host);
    EXPECT_EQ(o.Timestamp, s.Timestamp);
    EXPECT_EQ(o.Rate, 0);
    // The point of host.c is filed under key.c, so it is looked up by that key and not by the
    // observation's name.
    const Specimen& from = o.Name == "host.c" ? s.Points["key.c"] : s.Points[o.Name];
    EXPECT_EQ(o.Value, from.Value);
    EXPECT_EQ(o.Type, from.Type);
  }
  EXPECT_EQ(names, (std::set<std::string>{"host.a", "host.b", "host.c"}));
}

TEST(Observation, JsonKeys) {
  Observation o{7, "host.x", 2.5, kGauge, 99, 0.5};
  nlohmann::json j = o;
  // The dumped keys come out sorted, and Type and Rate are absent although both are set.
  EXPECT_EQ(j.dump(), R"({"host":7,"name":"host.x","ts":99,"value":2.5})");
}

}  // namespace
}  // namespace qm::core::telemetry
