/*
 * Checks CheckJSONDepth at and one past the default bound for arrays and objects, on long unclosed
 * input, on brackets inside strings and on leading stray closers, then with a bound of two.
 */
#include "runtime/jsondepth.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::runtime {
namespace {

// Builds levels openers followed by as many closers, so nested(64, "[", "]") reaches exactly depth
// 64.
std::string nested(int levels, std::string_view open, std::string_view close) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += open;
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

TEST(JSONDepthTest, RefusesOnlyPastTheBound) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"flat object", R"({"a":1,"b":[1,2],"c":{"d":"e"}})", true},
      {"arrays at the bound", nested(kMaxJSONDepth, "[", "]"), true},
      {"arrays past the bound", nested(kMaxJSONDepth + 1, "[", "]"), false},
      {"objects past the bound", nested(kMaxJSONDepth + 1, R"({"k":)", "}"), false},
      {"unclosed opening brackets", std::string(30000, '['), false},
      // Brackets in strings, escaped quotes included, are text.
      {"brackets in a string", R"({"k":")" + std::string(200, '[') + R"(\"[[[["})", true},
      {"stray closers do not lend depth", std::string(100, ']') + nested(kMaxJSONDepth, "[", "]"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckJSONDepth(c.text);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().Text(), "JSON nested deeper than 64 levels");
    }
  }
  // Depth counts brackets open at once, not in total: [[[]]] reaches 3 and fails, while [[]][[]]
  // twice reaches 2 and passes.
  EXPECT_FALSE(CheckJSONDepth("[[[]]]", 2));
  EXPECT_TRUE(CheckJSONDepth("[[]][[]]", 2));
}

}  // namespace
}  // namespace qm::runtime
