/*
 * Tests the shared digest settings: how delimitersFlag pads, accepts and rejects texts, and what
 * the blacklist, prefix and stopword setters store and read back.
 */
#include "core/digest/digest.h"

#include <gtest/gtest.h>

namespace qm::core::digest {
namespace {

TEST(DigestSettingsTest, Delimiters) {
  delimitersFlag f;
  EXPECT_EQ(f.String(), "= ");
  struct Case {
    std::string in, stored;
  };
  // Set counts bytes, not characters: any two bytes are kept unchanged, one byte gets a blank
  // after it.
  for (const Case& c :
       {Case{":", ": "}, Case{"", "  "}, Case{"=;", "=;"}, Case{"\xc3\xa9", "\xc3\xa9 "},
        Case{"\x80", "\x80 "}, Case{"\xa9\xc3", "\xa9\xc3"}}) {
    ASSERT_TRUE(f.Set(c.in).has_value()) << c.in;
    EXPECT_EQ(f.String(), c.stored) << c.in;
  }
  // Sets a known value so the failed Set below can be seen to leave it unchanged.
  ASSERT_TRUE(f.Set(":").has_value());
  auto st = f.Set("abc");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "too many delimiters provided");
  EXPECT_EQ(f.String(), ": ");
}

TEST(DigestSettingsTest, Lists) {
  // Expects the default set, so this must run before any other call sets the blacklist.
  EXPECT_EQ(GetBlacklistedTags(), (std::unordered_set<std::string>{"uuid"}));
  SetBlacklistedTags({"", "a", "b", "a"});
  EXPECT_EQ(GetBlacklistedTags(), (std::unordered_set<std::string>{"a", "b"}));
  // Only empty names give an empty set, not the default.
  SetBlacklistedTags({"", ""});
  EXPECT_TRUE(GetBlacklistedTags().empty());

  std::vector<std::string> p = {"order", ":user", ""};
  SetCollapsibleIdPrefix(p);
  // Changing the caller's vector must not reach the stored copy; the empty prefix is kept.
  p[0] = "changed";
  EXPECT_EQ(GetCollapsibleIdPrefix(), (std::vector<std::string>{"order", ":user", ""}));
  SetCollapsibleIdPrefix({});
  EXPECT_TRUE(GetCollapsibleIdPrefix().empty());

  SetStopwords({"select", "from"});
  EXPECT_EQ(GetStopwords(), (std::vector<std::string>{"select", "from"}));
}

}  // namespace
}  // namespace qm::core::digest
