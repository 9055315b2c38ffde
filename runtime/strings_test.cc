#include "runtime/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::runtime {
namespace {

TEST(StringsTest, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("", ","), V{""});
  EXPECT_EQ(Split("a", ","), V{"a"});
  EXPECT_EQ(Split("a,,b,", ","), (V{"a", "", "b", ""}));
  EXPECT_EQ(Split("ns@(a@(b)", "@("), (V{"ns", "a", "b)"}));
}

TEST(StringsTest, TrimASCIISpace) {
  EXPECT_EQ(TrimASCIISpace(" \t\n\v\f\rx y\r\f\v\n\t "), "x y");
  EXPECT_EQ(TrimASCIISpace("   "), "");
  EXPECT_EQ(TrimASCIISpace("\xc2\xa0x"), "\xc2\xa0x");  // ASCII only
}

TEST(StringsTest, TrimTheGivenBytes) {
  EXPECT_EQ(TrimLeftASCII(" \tx \r\n", " \t"), "x \r\n");
  EXPECT_EQ(TrimRightASCII(" \tx \r\n", " \t\r\n"), " \tx");
  EXPECT_EQ(TrimLeftASCII(" \t ", " \t"), "");
  EXPECT_EQ(TrimRightASCII(" \t ", " \t"), "");
  EXPECT_EQ(TrimLeftASCII("x", ""), "x");
}

// Only A-Z fold: bytes of other scripts and the letters' neighbours in the
// code table ('@' before 'A', '[' after 'Z') stay distinct.
TEST(StringsTest, ASCIICaseFolding) {
  EXPECT_EQ(LowerASCII("Content-TYPE 09@[`{\xc3\x84"), "content-type 09@[`{\xc3\x84");
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"gzip", "GZip", true}, {"", "", true},
      {"a", "ab", false},     {"@", "`", false},
      {"[", "{", false},      {"\xc3\x84", "\xc3\xa4", false},
      {"Z", "z", true},       {"chunked", "chunkee", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

TEST(StringsTest, EscapedControlsKeepValidUTF8) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain key", "plain key"},
      {"GET a\r\n2026/01/01 [FATAL] forged", "GET a\\r\\n2026/01/01 [FATAL] forged"},
      {"tab\there", "tab\\there"},
      {std::string_view("nul\0bell\a\x1b[2J\x7f", 14), "nul\\x00bell\\x07\\x1b[2J\\x7f"},
      // Valid sequences stay, U+FFFD written in the text included; lone or
      // cut bytes do not.
      {"caf\xc3\xa9 \xe2\x82\xac \xef\xbf\xbd", "caf\xc3\xa9 \xe2\x82\xac \xef\xbf\xbd"},
      {"bad \xff\xc3 end \xe2\x82", "bad \\xff\\xc3 end \\xe2\\x82"},
      {"back\\slash", "back\\slash"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out = "head ";
    AppendEscapedControls(out, c.in);
    EXPECT_EQ(out, "head " + std::string(c.out)) << c.in;
    EXPECT_EQ(NeedsEscapeControls(c.in), c.in != c.out) << c.in;
  }
}

// Every length the word compare treats apart (bytes, two overlapping
// halves, words, past 64 bytes) and a difference at every place: one
// skipped word or byte shows as two texts taken for equal. The texts sit
// at odd places in a larger buffer, so no load may count on alignment.
TEST(StringsTest, SameTextSeesADifferenceAnywhere) {
  for (size_t n = 0; n <= 80; ++n) {
    std::string a(n + 3, 'x'), b(n + 5, 'x');
    for (size_t i = 0; i < n; ++i) a[3 + i] = b[5 + i] = static_cast<char>('a' + i % 23);
    const std::string_view va(a.data() + 3, n), vb(b.data() + 5, n);
    ASSERT_TRUE(SameText(va, vb)) << n;
    for (size_t at = 0; at < n; ++at) {
      b[5 + at] ^= 0x20;
      ASSERT_FALSE(SameText(va, vb)) << "length " << n << ", byte " << at;
      b[5 + at] ^= 0x20;
    }
    if (n > 0) {
      EXPECT_FALSE(SameText(va, vb.substr(1))) << n;
    }
  }
}

}  // namespace
}  // namespace qm::runtime
