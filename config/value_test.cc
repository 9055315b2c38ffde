/*
 * Tests the text rules that option values follow: the integer, unsigned, float and boolean readers
 * with their two error texts, the text a JSON configuration member becomes, the comma-separated
 * list and the fixed-choice kind. Most checks run a table of texts through a reader and expect
 * either the value or the exact error text.
 */
#include "config/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "runtime/fault.h"

namespace qm::config {
namespace {

TEST(ParseNumbers, IntegerTexts) {
  struct Case {
    std::string text;
    int bits;
    std::optional<int64_t> want;  // empty: an error
    std::string err;
  };
  // "2147483648" is one above the largest 32-bit signed value, so it is out of range only because
  // of the bits argument. "08" fails because a leading 0 means octal. A float text such as
  // "8.388608e+06" is a parse error and is not rounded.
  const Case cases[] = {
      {"42", 64, 42, ""},
      {"-42", 64, -42, ""},
      {"+7", 64, 7, ""},
      {"0x1F", 64, 31, ""},
      {"0o17", 64, 15, ""},
      {"017", 64, 15, ""},
      {"0b101", 64, 5, ""},
      {"1_000", 64, 1000, ""},
      {"0", 64, 0, ""},
      {"9223372036854775807", 64, INT64_MAX, ""},
      {"-9223372036854775808", 64, INT64_MIN, ""},
      {"9223372036854775808", 64, std::nullopt, "value out of range"},
      {"2147483648", 32, std::nullopt, "value out of range"},
      {"8.388608e+06", 64, std::nullopt, "parse error"},
      {"", 64, std::nullopt, "parse error"},
      {"-", 64, std::nullopt, "parse error"},
      {"0x", 64, std::nullopt, "parse error"},
      {"08", 64, std::nullopt, "parse error"},
      {"_1", 64, std::nullopt, "parse error"},
      {"1__0", 64, std::nullopt, "parse error"},
      {"1_", 64, std::nullopt, "parse error"},
      {" 1", 64, std::nullopt, "parse error"},
  };
  // A case with no wanted value must fail, and its error text is compared exactly, so "parse
  // error" and "value out of range" are never interchangeable.
  for (const auto& c : cases) {
    auto got = ParseInt(c.text, c.bits);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.err) << c.text;
    }
  }
  // Unlike ParseInt, which accepts "+7", ParseUint rejects both signs.
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616").error().Text(), "value out of range");
  EXPECT_EQ(ParseUint("-1").error().Text(), "parse error");
  EXPECT_EQ(ParseUint("+1").error().Text(), "parse error");
}

TEST(ParseNumbers, FloatsAndBools) {
  EXPECT_EQ(*ParseFloat("2.5"), 2.5);
  EXPECT_EQ(*ParseFloat("-1e3"), -1000);
  EXPECT_EQ(*ParseFloat(".5"), 0.5);
  EXPECT_EQ(*ParseFloat("0x1p-2"), 0.25);
  EXPECT_EQ(*ParseFloat("1_000.5"), 1000.5);
  EXPECT_TRUE(std::isinf(*ParseFloat("-Inf")));
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  // Underflow rounds to 0 and is accepted, while overflow ("1e400") is out of range. A hex float
  // without its p exponent ("0x1.8") is a parse error.
  EXPECT_EQ(*ParseFloat("1e-400"), 0);
  EXPECT_EQ(ParseFloat("1e400").error().Text(), "value out of range");
  for (const char* bad : {"", "abc", "1.5x", "0x1.8", "+", "1e", "--1"}) {
    EXPECT_EQ(ParseFloat(bad).error().Text(), "parse error") << bad;
  }
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Only the listed spellings count, so mixed case such as "tRUE" is rejected.
  for (const char* bad : {"yes", "tRUE", "", "2"}) {
    EXPECT_EQ(ParseBool(bad).error().Text(), "parse error") << bad;
  }
}

// The text a configuration file's member becomes.
TEST(JSONValueText, PrintForm) {
  struct Case {
    std::string json;
    std::string want;
  };
  // Numbers of 1,000,000 or more, or below 0.0001, take exponent form. Integers too large for
  // exact output go through a double. Null prints "<nil>", and objects print as map[...] sorted by
  // key ("b","a" becomes a then b).
  const Case cases[] = {
      {R"("text with \"quotes\"")", R"(text with "quotes")"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"0", "0"},
      {"-17", "-17"},
      {"100", "100"},
      {"999999", "999999"},
      {"1000000", "1e+06"},
      {"8388608", "8.388608e+06"},
      {"123456789", "1.23456789e+08"},
      {"-2500000", "-2.5e+06"},
      {"1e100", "1e+100"},
      {"12345678901234567890", "1.2345678901234567e+19"},
      {"2.5", "2.5"},
      {"0.1", "0.1"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"-0.000012", "-1.2e-05"},
      {"1.0", "1"},
      {R"(["a", 1, 1000000, null, true, [2, "b"]])", "[a 1 1e+06 <nil> true [2 b]]"},
      {"[]", "[]"},
      {R"({"b": 2, "a": "x"})", "map[a:x b:2]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONValueText(nlohmann::json::parse(c.json)), c.want) << c.json;
  }
}

TEST(StringSlice, SetAndText) {
  // Starting from "old" shows that Set replaces the list instead of appending to it.
  StringSlice s{"old"};
  ASSERT_TRUE(s.Set(",a,,b ,"));
  EXPECT_EQ(s.items, (std::vector<std::string>{"a", "b "}));
  EXPECT_EQ(s.String(), "a,b ");

  // A failed Set still leaves the list empty, not as it was.
  auto st = s.Set(",,");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "empty list");
  EXPECT_TRUE(s.items.empty());
  EXPECT_EQ(StringSlice{}.Set("").error().Text(), "empty list");
}

TEST(StringChoose, ChoicesAndNumbers) {
  // NewStringChoose numbers every choice 0, so Int() stays 0 after choosing "true".
  auto c = NewStringChoose("auto", {"false", "true"});
  EXPECT_EQ(c.String(), "auto");
  for (const char* bad : {"TRUE", "yes", ""}) {
    auto st = c.Set(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), "value not allowed");
    EXPECT_EQ(c.String(), "auto");
  }
  ASSERT_TRUE(c.Set("true"));
  EXPECT_TRUE(c.Is("true"));
  EXPECT_EQ(c.Int(), 0);

  // Numbers may repeat: "default" and "aggressive" both map to 1.
  auto m = NewStringChooseMap({{"default", 1}, {"aggressive", 1}, {"cmdonly", 4}}, "default");
  EXPECT_EQ(m.Int(), 1);
  ASSERT_TRUE(m.Set("cmdonly"));
  EXPECT_EQ(m.Int(), 4);

  // A default missing from the map throws runtime::Fault when the choice is built.
  try {
    NewStringChooseMap({{"a", 1}}, "b");
    FAIL() << "no fault";
  } catch (const runtime::Fault& f) {
    EXPECT_EQ(f.Message(), "Invalid StringChoose map default option [b]");
  }
}

}  // namespace
}  // namespace qm::config
