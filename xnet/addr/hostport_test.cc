/*
 * Checks SplitHostPort on each table entry, either for its host and port or for its exact error
 * text, and checks that JoinHostPort rebuilds the original text from every successful split.
 * CheckPort's accepted ports and its refusal messages are also checked.
 */
#include "xnet/addr/hostport.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::xnet::addr {
namespace {

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in, host, port, error;
  } cases[] = {
      {"a.test:80", "a.test", "80", ""},
      {"[::1]:80", "::1", "80", ""},
      {":80", "", "80", ""},
      {"a.test:", "a.test", "", ""},
      {"a.test", "", "", "address a.test: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
      // Every accepted input here is already in joined form, so the round trip must reproduce it
      // exactly; for example "::1" and "80" are bracketed again.
      EXPECT_EQ(JoinHostPort(r->first, r->second), c.in);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(CheckPort, OnlyOneTo65535) {
  // "00080" passes because leading zeros count as digits and the value 80 is in range.
  for (const char* ok : {"1", "80", "65535", "00080"}) EXPECT_TRUE(CheckPort(ok)) << ok;
  // Signs and letters give the invalid-port message. Anything made only of digits, however long,
  // gives the range message.
  const std::pair<const char*, const char*> bad[] = {
      {"0", "port 0 is outside 1..65535"},
      {"65536", "port 65536 is outside 1..65535"},
      {"99999", "port 99999 is outside 1..65535"},
      {"99999999999999999999", "port 99999999999999999999 is outside 1..65535"},
      {"", R"(invalid port "")"},
      {"-1", R"(invalid port "-1")"},
      {"+80", R"(invalid port "+80")"},
      {"http", R"(invalid port "http")"},
  };
  for (const auto& [port, err] : bad) {
    auto st = CheckPort(port);
    ASSERT_FALSE(st) << port;
    EXPECT_EQ(st.error().Text(), err);
  }
}

}  // namespace
}  // namespace qm::xnet::addr
