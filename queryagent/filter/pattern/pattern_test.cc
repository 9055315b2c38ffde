#include "queryagent/filter/pattern/pattern.h"

#include <gtest/gtest.h>

#include "testing/queryevent/queryevent.h"

namespace qm::queryagent::filter::pattern {
namespace {

TEST(PatternTest, WhitelistAndBlacklist) {
  struct Case {
    const char* white;
    const char* black;
    const char* text;
    bool can;
  };
  const Case cases[] = {
      {"", "", "GET k", true},
      {"^GET", "", "GET k", true},
      {"^GET", "", "SET k v", false},
      {"k", "", "GET k", true},  // unanchored
      {"", "secret", "GET secret:1", false},
      {"GET", "secret", "GET secret:1", false},  // both match: dropped
      {"GET", "secret", "GET k", true},
      {"GET", "", "", false},  // empty text, whitelist not matching it
      {"^$", "", "", true},
      {"", "x", "", true},
      {"", "\\xff", "GET \xff", true},  // bytes that are not UTF-8 never fail
      // Texts that are not UTF-8 match as valid ones do.
      {"", "SET.*secret", "SET a secret", false},
      {"", "SET.*secret", "SET \xc3 secret", false},
      {"", "SET.*secret", "SET \xff\xfe\x80 secret", false},
      {"", "SET.*secret", "SET \xc3\xa9\xff secret", false},  // mixed
      {"", "SET.*secret", "SET \xff public", true},
      {"", "^GET [^a]+$", "GET \x80\x81", false},
      {"^SET k.*v$", "", "SET k \x80v", true},
      {"^SET k.*v$", "", "SET k \xe2\x82v", true},
      {"^SET k.*v$", "", "SET k \x80w", false},
      {"^GET", "secret", "GET \xff secret", false},
      // A byte that is not UTF-8 is one character, as a valid one is.
      {"(?s)^GET .$", "", "GET \xff", true},
      {"(?s)^GET .$", "", "GET \xc3\xa9", true},
      {"(?s)^GET .$", "", "GET \xc3\xa9\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.white << " / " << c.black << " / " << c.text);
    auto f = New(c.white, c.black);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    EXPECT_EQ((*f)->CanSample(c.text), c.can);
    testing::queryevent::Event e;
    e.text = c.text;
    EXPECT_EQ((*f)->Check({}, e, kSample), c.can ? kSample : kSample | kDrop);
  }
}

TEST(PatternTest, BadPatternsAreRefused) {
  auto w = New("(", "");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "Invalid whitelist pattern: missing ): (");
  auto b = New("ok", "[z-a]");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text().rfind("Invalid blacklist pattern: ", 0), 0u) << b.error().Text();
}

}  // namespace
}  // namespace qm::queryagent::filter::pattern
