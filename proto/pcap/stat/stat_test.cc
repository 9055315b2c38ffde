/*
 * Checks Stat::String on a zero Stat and on filled counts, including the decode-failure sum.
 */
#include "proto/pcap/stat/stat.h"

#include <gtest/gtest.h>

namespace qm::proto::pcap::stat {
namespace {

TEST(StatTest, StringSumsDecodeErrors) {
  Stat s;
  EXPECT_EQ(s.String(), "Captured: 0\nDecodeErr: 0\nReceived: 0\nDropped: 0\nIfDropped: 0");
  s.Captured = 10;
  // 2 + 3 + 4294967295 = 4294967300, which is beyond the uint32 range, so the sum must not wrap.
  s.DecodeErr = {{"eth", 2}, {"inv4", 3}, {"unknown", 0xffffffffu}};
  s.Received = 12;
  s.Dropped = 1;
  s.IfDropped = 4;
  s.ConnTracked = 7;  // not part of the text
  EXPECT_EQ(s.String(),
            "Captured: 10\nDecodeErr: 4294967300\nReceived: 12\nDropped: 1\nIfDropped: 4");
}

}  // namespace
}  // namespace qm::proto::pcap::stat
