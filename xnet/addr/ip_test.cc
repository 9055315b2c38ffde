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

}  // namespace
}  // namespace qm::xnet::addr
