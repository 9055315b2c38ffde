#include "xnet/addr/ip.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm::xnet::addr {
namespace {

TEST(ParseCIDR, Networks) {
  struct Case {
    std::string text;
    std::optional<std::string> net;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/16", "10.1.0.0/16"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"fd00::1/8", "fd00::/8"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"10.0.0.0/33", std::nullopt},
      {"10.0.0.0/", std::nullopt},
      {"10.0.0.0/08", std::nullopt},
      {"::/129", std::nullopt},
      {"host/8", std::nullopt},
  };
  for (const auto& c : cases) {
    auto n = ParseCIDR(c.text);
    EXPECT_EQ(n ? std::optional<std::string>(n->String()) : std::nullopt, c.net) << c.text;
  }
}

// The one difference between the address texts of the dialers and of the
// capture side: how an IPv4-mapped address reads.
TEST(PutIPv6, MappedAddressesByParameter) {
  struct Case {
    std::string text, hex, dotted;
  } cases[] = {
      {"::ffff:10.1.2.3", "::ffff:a01:203", "::ffff:10.1.2.3"},
      {"::ffff:0.0.0.0", "::ffff:0:0", "::ffff:0.0.0.0"},
      // Near misses of the mapped prefix stay hexadecimal either way.
      {"::fffe:a01:203", "::fffe:a01:203", "::fffe:a01:203"},
      {"1::ffff:a01:203", "1::ffff:a01:203", "1::ffff:a01:203"},
      {"::102:304", "::102:304", "::102:304"},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.text);
    ASSERT_TRUE(ip) << c.text;
    char buf[kMaxIPText];
    EXPECT_EQ(std::string(buf, PutIPv6(buf, ip->As16(), MappedText::kHex)), c.hex);
    EXPECT_EQ(std::string(buf, PutIPv6(buf, ip->As16(), MappedText::kDotted)), c.dotted);
  }
  char buf[kMaxIPText];
  std::array<uint8_t, 16> widest;
  widest.fill(0xab);
  EXPECT_EQ(PutIPv6(buf, widest, MappedText::kHex) - buf, 39);
}

}  // namespace
}  // namespace qm::xnet::addr
