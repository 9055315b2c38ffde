/*
 * Checks the device helpers on hand-built socket addresses and pcap_if_t lists, then checks
 * FindAllDevs and FindOneDev against the machine's real devices, which must include an up loopback
 * device "lo" with 127.0.0.1.
 */
#include "proto/pcap/devs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>

namespace qm::proto::pcap {
namespace {

using IP = std::vector<uint8_t>;

sockaddr_in In4(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port and flow info are set to nonzero values, so a test would see them if they leaked into
  // the address bytes.
  a.sin_port = htons(6379);
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

sockaddr_in6 In6(const char* text) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(6379);
  a.sin6_flowinfo = htonl(0x12345);
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

TEST(SockaddrIPTest, FamiliesFromTheSocketAddress) {
  sockaddr_in a4 = In4("10.1.2.3");
  sockaddr_in6 a6 = In6("fe80::1");
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_EQ(SockaddrIP(reinterpret_cast<sockaddr*>(&a4)), IP({10, 1, 2, 3}));
  EXPECT_EQ(SockaddrIP(reinterpret_cast<sockaddr*>(&a6)),
            IP({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // AF_UNIX is neither family, so no bytes come back.
  EXPECT_FALSE(SockaddrIP(reinterpret_cast<sockaddr*>(&un)).has_value());
  EXPECT_FALSE(SockaddrIP(nullptr).has_value());
}

TEST(InterfaceFlagsTest, UpAndLoopbackFromTheLibrary) {
  EXPECT_EQ(InterfaceFlags(0), 0u);
  EXPECT_EQ(InterfaceFlags(PCAP_IF_UP), kIfUp);
  EXPECT_EQ(InterfaceFlags(PCAP_IF_LOOPBACK), kIfLoopback);
  // RUNNING and WIRELESS have no flag of ours and are dropped.
  EXPECT_EQ(InterfaceFlags(PCAP_IF_UP | PCAP_IF_LOOPBACK | PCAP_IF_RUNNING | PCAP_IF_WIRELESS),
            kIfUp | kIfLoopback);
}

// A hand-made device list with every case of the walk.
TEST(InterfacesOfTest, WalkRules) {
  sockaddr_in lo4 = In4("127.0.0.1");
  sockaddr_in6 lo6 = In6("::1");
  sockaddr_in e4 = In4("192.0.2.7");
  sockaddr_un other{};
  other.sun_family = AF_UNIX;

  // The fields are next, addr, netmask, broadaddr and dstaddr; an entry with a null addr is passed
  // over.
  pcap_addr_t loA3{nullptr, nullptr, nullptr, nullptr, nullptr};  // entry without an address
  pcap_addr_t loA2{&loA3, reinterpret_cast<sockaddr*>(&lo6), nullptr, nullptr, nullptr};
  pcap_addr_t loA1{&loA2, reinterpret_cast<sockaddr*>(&lo4), nullptr, nullptr, nullptr};
  pcap_addr_t oddA{nullptr, reinterpret_cast<sockaddr*>(&other), nullptr, nullptr, nullptr};
  pcap_addr_t ethA{nullptr, reinterpret_cast<sockaddr*>(&e4), nullptr, nullptr, nullptr};

  char nLo[] = "lo", nAny[] = "any", nOdd[] = "odd0", nEth[] = "eth0", nEmpty[] = "",
       nLate[] = "late0", dEth[] = "first ethernet";
  // The list is built back to front, so the walk order is lo, any, odd0, eth0, "", late0.
  pcap_if_t late{nullptr, nLate, nullptr, &ethA, PCAP_IF_UP};
  pcap_if_t empty{&late, nEmpty, nullptr, &ethA, 0};
  pcap_if_t eth{&empty, nEth, dEth, &ethA, 0};
  pcap_if_t odd{&eth, nOdd, nullptr, &oddA, PCAP_IF_UP};
  pcap_if_t any{&odd, nAny, nullptr, nullptr, PCAP_IF_UP};
  pcap_if_t lo{&any, nLo, nullptr, &loA1, PCAP_IF_UP | PCAP_IF_LOOPBACK};

  // "any" has no addresses and "odd0" only an AF_UNIX one, so both are left out; the empty name
  // stops the walk before "late0", which would otherwise be listed.
  std::vector<Interface> got = InterfacesOf(&lo);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "lo");
  EXPECT_EQ(got[0].Description, "");
  EXPECT_EQ(got[0].Flags, kIfUp | kIfLoopback);
  EXPECT_EQ(got[0].HardwareAddr, (std::array<uint8_t, 6>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
  EXPECT_EQ(got[0].Addresses,
            (std::vector<IP>{{127, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}));
  EXPECT_EQ(got[1].Name, "eth0");
  EXPECT_EQ(got[1].Description, "first ethernet");
  EXPECT_EQ(got[1].Flags, 0u);  // not up
  EXPECT_EQ(got[1].HardwareAddr, (std::array<uint8_t, 6>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(got[1].Addresses, (std::vector<IP>{{192, 0, 2, 7}}));

  // With a null name in place of the empty one, the walk still stops before "late0".
  empty.name = nullptr;  // a missing name stops the walk too
  EXPECT_EQ(InterfacesOf(&lo).size(), 2u);
  EXPECT_TRUE(InterfacesOf(nullptr).empty());
}

TEST(FindAllDevsTest, ListsTheLoopbackDevice) {
  auto devs = FindAllDevs();
  ASSERT_TRUE(devs.has_value()) << devs.error().Text();
  auto lo =
      std::find_if(devs->begin(), devs->end(), [](const Interface& i) { return i.Name == "lo"; });
  ASSERT_NE(lo, devs->end());
  EXPECT_EQ(lo->Flags & kIfLoopback, kIfLoopback);
  EXPECT_EQ(lo->Flags & kIfUp, kIfUp);
  EXPECT_EQ(lo->HardwareAddr, HardwareAddr(true));
  EXPECT_NE(std::find(lo->Addresses.begin(), lo->Addresses.end(), IP({127, 0, 0, 1})),
            lo->Addresses.end());
  for (const Interface& i : *devs) {
    EXPECT_NE(i.Name, "any");  // it has no address
    EXPECT_FALSE(i.Addresses.empty());
    for (const IP& a : i.Addresses) EXPECT_TRUE(a.size() == 4 || a.size() == 16);
  }

  auto one = FindOneDev("lo");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Name, "lo");
  auto none = FindOneDev("qm-no-such-dev0");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(runtime::ErrEOF()));
  // Matching is exact, so the prefix "l" does not find "lo".
  EXPECT_FALSE(FindOneDev("l").has_value());  // exact names only
}

}  // namespace
}  // namespace qm::proto::pcap
