#include "queryagent/filter/pattern/text.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/strings.h"

namespace qm::queryagent::filter::pattern {
namespace {

#define R "\xEF\xBF\xBD"  // U+FFFD

TEST(SearchTextTest, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    std::string in, searched;
  };
  const Case cases[] = {
      {"", ""},
      {"GET k", "GET k"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xed\x9f\xbf \xee\x80\x80 \xf4\x8f\xbf\xbf", "\xed\x9f\xbf \xee\x80\x80 \xf4\x8f\xbf\xbf"},
      {"SET \xc3 secret", "SET " R " secret"},  // a cut sequence mid-text
      {"x\xe2\x82", "x" R R},                   // and at the end
      {"\x80v", R "v"},                         // a stray continuation byte
      {"\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf", R R " " R R R " " R R R R},  // overlong
      {"\xed\xa0\x80", R R R},                                                // a surrogate
      {"\xf4\x90\x80\x80", R R R R},                                          // above U+10FFFF
      {"\xf5\xfe\xff", R R R},
      // Past and inside the eight-byte steps of the ASCII scan.
      {"0123456789abcdef\xff", "0123456789abcdef" R},
      {"a " R " b", "a " R " b"},  // a U+FFFD of the text's own is valid
      {"0123\xff-56789abcdef", "0123" R "-56789abcdef"},
      {"\xc3\xa9-0123456789\x80-0123456789", "\xc3\xa9-0123456789" R "-0123456789"},
  };
  SearchText search;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(runtime::ValidUTF8(c.in), c.in == c.searched);
    EXPECT_TRUE(runtime::ValidUTF8(c.searched));
    const std::string_view got = search(c.in);
    EXPECT_EQ(got, c.searched);
    // A valid text is searched in place, not copied.
    if (c.in == c.searched) {
      EXPECT_EQ(got.data(), c.in.data());
    }
  }
}

#undef R

}  // namespace
}  // namespace qm::queryagent::filter::pattern
