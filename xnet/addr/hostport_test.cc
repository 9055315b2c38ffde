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
      EXPECT_EQ(JoinHostPort(r->first, r->second), c.in);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace qm::xnet::addr
