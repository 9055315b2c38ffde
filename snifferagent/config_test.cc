#include "snifferagent/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "proto/tcp/sniffer/devices/ifaces.h"
#include "runtime/strings.h"

namespace qm::snifferagent {
namespace {

using proto::tcp::sniffer::DeviceSources;
using proto::tcp::sniffer::OSInterface;

// The log lines of one call, and how many of them are warnings.
class Lines {
 public:
  Lines() : mem_(std::make_shared<log::MemoryWriter>()), scope_(mem_) {}
  std::vector<std::string> All() const { return mem_->Lines(); }
  int Warnings() const {
    int n = 0;
    for (const auto& l : All()) n += l.find("WARN") != std::string::npos;
    return n;
  }
  bool Has(std::string_view part) const { return mem_->Text().find(part) != std::string::npos; }

 private:
  std::shared_ptr<log::MemoryWriter> mem_;
  log::ScopedOutput scope_;
};

class IfaceBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prev_ = proto::tcp::sniffer::SetDeviceSources({
        .FindAllDevs = {},
        .FindOneDev = {},
        .Interfaces = []() -> runtime::Result<std::vector<OSInterface>> {
          return std::vector<OSInterface>{
              {"eth0", proto::tcp::sniffer::kIfUp, {"10.0.0.5/24", "fe80::1/64", "2001:db8::5/64"}},
              {"eth1", proto::tcp::sniffer::kIfUp, {"10.0.0.6/24", "10.0.0.5/24"}},
              {"lo",
               proto::tcp::sniffer::kIfUp | proto::tcp::sniffer::kIfLoopback,
               {"127.0.0.1/8", "::1/128"}},
          };
        },
    });
  }
  void TearDown() override { proto::tcp::sniffer::SetDeviceSources(prev_); }

 private:
  DeviceSources prev_;
};

TEST_F(IfaceBindingTest, ItemsToBinds) {
  struct Case {
    const char* text;
    bool ipv6;
    std::vector<std::string> want;
    bool warned;
  };
  const Case cases[] = {
      {"eth0:6379", false, {"10.0.0.5:6379"}, false},
      {"eth:6379", true, {"10.0.0.5:6379", "[2001:db8::5]:6379", "10.0.0.6:6379"}, false},
      // Blanks around both halves go; the port stays as written.
      {" eth1 : 06380", false, {"10.0.0.6:06380", "10.0.0.5:06380"}, false},
      // An address reached twice is kept once, in the order found.
      {"eth0:6379,eth1:6379", false, {"10.0.0.5:6379", "10.0.0.6:6379"}, false},
      // Loopback addresses are not captured through this option; a pattern
      // that matches nothing adds nothing and is no warning.
      {"lo:6379", true, {}, false},
      {"wlan9:6379", true, {}, false},
      {"eth0:1,eth0:65534", false, {"10.0.0.5:1", "10.0.0.5:65534"}, false},
      // Invalid items are skipped, the valid ones kept.
      {"eth0:0,eth1:6379", false, {"10.0.0.6:6379", "10.0.0.5:6379"}, true},
      {"eth0:65535", false, {}, true},
      {"eth0:65536", false, {}, true},
      {"eth0:+1", false, {}, true},
      {"eth0:-1", false, {}, true},
      {"eth0:0x10", false, {}, true},
      {"eth0:", false, {}, true},
      {":6379", false, {}, true},
      {" :6379", false, {}, true},
      {"eth0: ", false, {}, true},
      {"eth0", false, {}, true},
      {"eth0:6379,", false, {"10.0.0.5:6379"}, true},
  };
  for (const auto& c : cases) {
    Lines lines;
    EXPECT_EQ(parseIfaceBinding(c.text, c.ipv6), c.want) << c.text;
    EXPECT_EQ(lines.Warnings(), c.warned ? 1 : 0) << c.text;
    EXPECT_EQ(lines.All().size(), 1u) << c.text;
  }
}

TEST_F(IfaceBindingTest, LogLines) {
  {
    Lines lines;
    parseIfaceBinding("eth0:6379", true);
    EXPECT_TRUE(lines.Has("INFO"));
    EXPECT_TRUE(lines.Has("parseIfaceBinding: \"eth0:6379\" -> [10.0.0.5:6379 [2001:db8::5]:6379]"))
        << lines.All()[0];
  }
  {
    Lines lines;
    parseIfaceBinding("eth0:0,eth1:1", false);
    EXPECT_TRUE(lines.Has(
        "parseIfaceBinding: invalid interface/port in \"eth0:0,eth1:1\"; result=[10.0.0.6:1 "
        "10.0.0.5:1]"))
        << lines.All()[0];
  }
}

// This machine's own loopback device: its addresses are not global unicast.
TEST(IfaceBindingRealTest, LoopbackAddsNothing) {
  Lines lines;
  EXPECT_TRUE(parseIfaceBinding("^lo$:6379", true).empty());
  EXPECT_EQ(lines.Warnings(), 0);
  EXPECT_TRUE(parseIfaceBinding("^lo$:0,^lo$:65535", true).empty());
  EXPECT_EQ(lines.Warnings(), 1);
}

TEST(DebugQueriesTest, Pieces) {
  struct Case {
    const char* text;
    std::set<uint64_t> want;
    int warnings;
  };
  const Case cases[] = {
      {"", {}, 0},
      {"12 00000000000000ff word", {12, 255}, 1},
      // Decimal is tried first.
      {"0000000000000012", {12}, 0},
      {"ffffffffffffffff 18446744073709551615", {UINT64_MAX}, 0},
      // Only single blanks split; empty pieces are skipped, others trimmed.
      {"  7  \t8\t", {7, 8}, 0},
      {"1,2", {}, 1},
      {"0 0000000000000000", {}, 2},
      {"18446744073709551616", {}, 1},
      {"0x00000000000000ff", {}, 1},
      {"ff 00000000000000fg", {}, 2},
      // Each bad piece is said once.
      {"x 5 x x ff ff", {5}, 2},
  };
  for (const auto& c : cases) {
    Lines lines;
    EXPECT_EQ(ParseDebugQueries(c.text), c.want) << c.text;
    EXPECT_EQ(lines.Warnings(), c.warnings) << c.text;
  }
  Lines lines;
  ParseDebugQueries("5 1,2");
  EXPECT_TRUE(lines.Has("debugQueries(5 1,2) parsing error for [1,2]: ")) << lines.All()[0];
  // Long texts are cut to 64 bytes wherever the warning quotes them.
  Lines cutLines;
  const std::string z(200, 'z'), z64(64, 'z');
  ParseDebugQueries("7 " + z);
  EXPECT_TRUE(cutLines.Has("debugQueries(7 " + std::string(62, 'z') + "...) parsing error for [" +
                           z64 + "...]: parsing \"" + z64 + "...\": invalid syntax"))
      << cutLines.All()[0];
}

// The scale matches what the capture filter keeps: one connection in 2^n
// for n up to 8, never 0 or negative.
TEST(SubsampleScaleTest, FollowsTheAppliedSubsampling) {
  for (uint64_t n = 0; n <= 70; ++n) {
    EXPECT_EQ(SubsampleScale(n, true), int64_t{1} << std::min<uint64_t>(n, 8)) << n;
    EXPECT_EQ(SubsampleScale(n, false), 1) << n;
  }
  EXPECT_EQ(SubsampleScale(UINT64_MAX, true), 256);
  EXPECT_EQ(SubsampleScale(uint64_t{1} << 32, true), 256);
}

}  // namespace
}  // namespace qm::snifferagent
