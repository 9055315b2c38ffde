/*
 * Table-driven tests of the addr.h parsers: GetBindStr, GetIP and GetIPStr, and SplitHostAndPort
 * are each fed texts, and each result is compared with a canonical form or with refusal. One test
 * checks GetIPStr against the C library's inet_ntop. ResolverScope installs a fake resolver for a
 * single test and puts the previous one back afterwards. With that fake in place, the resolution
 * tests check the resolver's order, the dropping of unusable answers, and which texts reach the
 * resolver at all; the last test relies on the machine's own resolver.
 */
#include "xnet/addr/addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm::xnet::addr {
namespace {

TEST(GetBindStr, Forms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"127.0.0.1:6379", "127.0.0.1:6379"},
      {"0:6379", "[::]:6379"},
      {"0:0", "[::]:0"},
      {"[::1]:6379", "[::1]:6379"},
      {"::1:6379", "[::1]:6379"},
      {"[::ffff:10.0.0.1]:80", "10.0.0.1:80"},
      {"::ffff:10.0.0.1:80", "10.0.0.1:80"},
      {"[2001:DB8:0:0::1]:443", "[2001:db8::1]:443"},
      {"[0000:0000::0001]:80", "[::1]:80"},
      {"[::102:304]:80", "[::102:304]:80"},
      {"10.0.0.1:00080", "10.0.0.1:80"},
      {"10.0.0.1:65535", "10.0.0.1:65535"},
      // Refused.
      {"localhost:6379", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:99999999999", ""},
      {"1.2.3.4:-1", ""},
      {"1.2.3.4:8o", ""},
      {"1.2.3:80", ""},
      {"010.0.0.1:80", ""},
      {"1.2.3.4", ""},
      {"0:", ""},
      {"0:x", ""},
      {"00:80", ""},
      {"ab", ""},
      {"[::1]", ""},
      {"[::1]:", ""},
      {"[::1]:x", ""},
      {"[::1]:80:90", ""},
      {"[]:80", ""},
      {"[1]:80", ""},
      {"[fe80::1%eth0]:80", ""},
      {"fe80::1", ""},
      {"[1.2.3.4]:80", "1.2.3.4:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.out) << c.in;
}

TEST(GetIP, LengthAndCanonicalText) {
  struct Case {
    std::string in;
    // A len of 0 expects GetIP to return none; in that case text must be "".
    size_t len;  // 0: none
    std::string text;
  } cases[] = {
      {"10.1.2.3", 4, "10.1.2.3"},
      {"::ffff:10.1.2.3", 4, "10.1.2.3"},
      {"[::ffff:0a01:0203]", 4, "10.1.2.3"},
      {"::1", 16, "::1"},
      {"[::1]", 16, "::1"},
      {"::", 16, "::"},
      {"2001:0DB8::0001", 16, "2001:db8::1"},
      // RFC 5952: no "::" for one zero group, the longest run (the first of
      // equal ones) shortened, and never the old dotted IPv4-compatible form.
      {"2001:db8:0:1:1:1:1:1", 16, "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", 16, "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", 16, "2001:db8::1:0:0:1"},
      {"::102:304", 16, "::102:304"},
      {"::1.2.3.4", 16, "::102:304"},
      {"1::", 16, "1::"},
      {"ffff::ffff:ffff", 16, "ffff::ffff:ffff"},
      {"1", 0, ""},
      {"", 0, ""},
      {"[::1", 0, ""},
      {"::1]", 0, ""},
      {"1.2.3.04", 0, ""},
      {"1.2.3.256", 0, ""},
      {"1:2:3:4:5:6:7:8:9", 0, ""},
      {"fe80::1%lo", 0, ""},
      {"localhost", 0, ""},
  };
  for (const auto& c : cases) {
    auto ip = GetIP(c.in);
    // With no address, 0 stands in for the length, so a refusal compares with a len of 0.
    EXPECT_EQ(ip ? ip->Len() : 0, c.len) << c.in;
    EXPECT_EQ(GetIPStr(c.in), c.text) << c.in;
  }
}

// "::102:304" is an address that some C libraries still print in the dotted IPv4-compatible form,
// which GetIPStr must not produce.
TEST(GetIP, DiffersFromInetNtopWhereItMust) {
  // The C library still writes this one in the dotted form; we must not.
  in6_addr a;
  ASSERT_EQ(inet_pton(AF_INET6, "::102:304", &a), 1);
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a, buf, sizeof buf);
  // When inet_ntop already prints the RFC 5952 text, the comparison shows nothing new, so the test
  // is skipped rather than passed.
  if (std::string(buf) == "::102:304") GTEST_SKIP() << "this C library already writes RFC 5952";
  EXPECT_EQ(GetIPStr("::102:304"), "::102:304");
}

// SplitHostAndPort also takes host names and leading-zero or zero ports, and splits "::1:6379" at
// its last colon. It refuses an empty host or port, spaces, tabs, '@', ',', '!', ports over 65535
// and stray brackets, and each refusal is "" and 0.
TEST(SplitHostAndPort, Forms) {
  struct Case {
    std::string in, host;
    uint16_t port;
  } cases[] = {
      {"[fe80::1]:6379", "fe80::1", 6379},
      {"localhost:6379", "localhost", 6379},
      {"db.lan:06379", "db.lan", 6379},
      {"10.0.0.1:0", "10.0.0.1", 0},
      {"::1:6379", "::1", 6379},
      {":6379", "", 0},
      {"localhost:", "", 0},
      {"localhost", "", 0},
      {"local host:1", "", 0},
      {"a@b:1", "", 0},
      {"a,b:1", "", 0},
      {"a!b:1", "", 0},
      {"a\tb:1", "", 0},
      {"host:65536", "", 0},
      {"host:x", "", 0},
      {"[]:80", "", 0},
      {"[a]b]:80", "", 0},
      {"a[b:80", "", 0},
  };
  for (const auto& c : cases) {
    auto [host, port] = SplitHostAndPort(c.in);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

// RAII swap of the resolver. The constructor installs r and keeps the one SetResolver hands back.
// The destructor reinstalls it, so the next test finds the previous resolver even when a failed
// ASSERT returns early from this one.
class ResolverScope {
 public:
  explicit ResolverScope(Resolver r) : prev_(SetResolver(std::move(r))) {}
  ~ResolverScope() { SetResolver(std::move(prev_)); }

 private:
  Resolver prev_;
};

TEST(GetOrResolveBindStr, ResolvesNamesInTheResolversOrder) {
  std::vector<std::string> asked;
  // The fake records every host it is asked about. It answers localhost with IPv6 first, and
  // mapped.lan with a mapped address followed by a non-address. Any other name fails.
  ResolverScope scope([&](const std::string& host) -> runtime::Result<std::vector<std::string>> {
    asked.push_back(host);
    if (host == "localhost") return std::vector<std::string>{"::1", "127.0.0.1"};
    if (host == "mapped.lan") return std::vector<std::string>{"::ffff:10.0.0.1", "not-an-ip"};
    return runtime::Fail("lookup " + host + ": no such host");
  });
  EXPECT_EQ(GetOrResolveBindStr("localhost:6379"),
            (std::vector<std::string>{"[::1]:6379", "127.0.0.1:6379"}));
  // "not-an-ip" is dropped and the mapped address folds to its IPv4 form, which leaves one bind
  // text.
  EXPECT_EQ(GetOrResolveBindStr("mapped.lan:80"), (std::vector<std::string>{"10.0.0.1:80"}));
  // A resolver failure gives an empty list rather than an error.
  EXPECT_TRUE(GetOrResolveBindStr("nosuch.lan:80").empty());
  // Addresses and refused texts never reach the resolver.
  EXPECT_EQ(GetOrResolveBindStr("127.0.0.1:6379"), (std::vector<std::string>{"127.0.0.1:6379"}));
  EXPECT_EQ(GetOrResolveBindStr("[::1]:6379"), (std::vector<std::string>{"[::1]:6379"}));
  // A space in the host and port 99999 are both refused before any lookup; the check of asked
  // below confirms it.
  EXPECT_TRUE(GetOrResolveBindStr("bad host:1").empty());
  EXPECT_TRUE(GetOrResolveBindStr("localhost:99999").empty());
  // Only the three names reached the resolver, in call order; literal addresses and refused texts
  // were never passed to it.
  EXPECT_EQ(asked, (std::vector<std::string>{"localhost", "mapped.lan", "nosuch.lan"}));
}

// This test uses the real system resolver, so it depends on the host's configuration; either
// loopback form is accepted, in any number.
TEST(GetOrResolveBindStr, SystemResolverKnowsLocalhost) {
  auto binds = GetOrResolveBindStr("localhost:6379");
  ASSERT_FALSE(binds.empty()) << "localhost does not resolve on this host";
  for (const auto& b : binds) {
    EXPECT_TRUE(b == "127.0.0.1:6379" || b == "[::1]:6379") << b;
  }
}

}  // namespace
}  // namespace qm::xnet::addr
