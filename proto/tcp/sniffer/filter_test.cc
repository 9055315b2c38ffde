/*
 * Tests captureFilter in two ways. The first checks the exact text for each Ethernet case and that
 * libpcap compiles it. The second compiles a filter and runs it over built frames to see what
 * passes. Bpf wraps a compile on a dead pcap handle. FilterTest raises logging to debug and keeps
 * the log in memory, so a test can require that nothing is logged, or exactly one line when VLAN
 * is asked for on another link type.
 */
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "proto/pcap/pkt/pkt.h"
#include "proto/tcp/sniffer/devices/netdevice.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "proto/tcp/sniffer/support_test.h"
#include "testing/frames/frames.h"

namespace qm::proto::tcp::sniffer {
namespace {

using testutil::Bind;
using testutil::Logged;

namespace frames = testing::frames;
using pcap::pkt::kLinkEthernet;
using pcap::pkt::kLinkLinuxSll;

// A filter text compiled by libpcap for one link type, as a capture handle
// would compile it (optimised, unknown netmask).
class Bpf {
 public:
  // pcap_open_dead makes a handle with only a link type and a 65535-byte snapshot length, which is
  // enough to compile and run a program without a device.
  Bpf(int32_t linkType, const std::string& text) : dead_(pcap_open_dead(linkType, 65535)) {
    // The 1 asks for optimisation; PCAP_NETMASK_UNKNOWN matches a handle whose netmask is not
    // known.
    ok_ = pcap_compile(dead_, &prog_, text.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
    // The error text lives in the handle, so it is copied now, before the destructor closes it.
    if (!ok_) err_ = pcap_geterr(dead_);
  }
  // A program that failed to compile is never freed; prog_ starts zeroed in either case.
  ~Bpf() {
    if (ok_) pcap_freecode(&prog_);
    pcap_close(dead_);
  }
  // Copying is deleted because a copy would free the same program and close the same handle twice.
  Bpf(const Bpf&) = delete;
  Bpf& operator=(const Bpf&) = delete;

  bool ok() const { return ok_; }
  const std::string& err() const { return err_; }
  // The header gives the frame's full size as both captured and wire length. A nonzero result from
  // pcap_offline_filter means the frame passes. Only meaningful when ok() holds.
  bool Accepts(const frames::Bytes& frame) const {
    pcap_pkthdr h = frames::Header(frame.size(), frame.size());
    return pcap_offline_filter(&prog_, &h, frame.data()) != 0;
  }

 private:
  pcap_t* dead_;
  bpf_program prog_{};
  bool ok_ = false;
  std::string err_;
};

// saved_ is read when the fixture is built, before SetUp lowers the level, so TearDown restores
// the caller's level.
class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetLevel(log::kDebug); }
  void TearDown() override { log::SetLevel(saved_); }

  // out_ is declared before scoped_, so the writer exists when ScopedOutput takes it.
  std::shared_ptr<log::MemoryWriter> out_ = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scoped_{out_};
  log::LogLevel saved_ = log::GetLevel();
};

struct TextCase {
  const char* name;
  std::vector<TCPAddr> binds;
  uint32_t subsampling;
  int vlanLevel;
  int vlanId;
  std::string want;
};

// The single-bind IPv4 text with no subsampling and no VLAN. The VLAN expectations wrap it to
// build their own texts.
const std::string kOneV4 =
    "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379) or (src host 10.0.0.5 and src "
    "port 6379))";

TEST_F(FilterTest, TextsOnEthernet) {
  const std::vector<TextCase> cases = {
      {"two IPv4 binds on one port",
       {Bind("10.0.0.5", 6379), Bind("10.0.0.6", 6379)},
       0,
       0,
       0,
       "ip proto \\tcp and ((dst port 6379 and (dst host 10.0.0.5 or dst host 10.0.0.6)) or (src "
       "port 6379 and (src host 10.0.0.5 or src host 10.0.0.6)))"},
      {"IPv4 and IPv6 on one port",
       {Bind("10.0.0.5", 6379), Bind("fd00::5", 6379)},
       0,
       0,
       0,
       "tcp and ((dst port 6379 and (dst host 10.0.0.5 or dst host fd00::5)) or (src port 6379 "
       "and (src host 10.0.0.5 or src host fd00::5)))"},
      {"different ports",
       {Bind("10.0.0.5", 6379), Bind("10.0.0.5", 6380)},
       0,
       0,
       0,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379) or (src host 10.0.0.5 and src "
       "port 6379) or (dst host 10.0.0.5 and dst port 6380) or (src host 10.0.0.5 and src port "
       "6380))"},
      {"one bind takes the per-bind form", {Bind("10.0.0.5", 6379)}, 0, 0, 0, kOneV4},
      {"IPv6 written in its short form",
       {Bind("2001:db8:0:0:0:0:0:5", 6379)},
       0,
       0,
       0,
       "tcp and ((dst host 2001:db8::5 and dst port 6379) or (src host 2001:db8::5 and src port "
       "6379))"},
      {"subsampling 1",
       {Bind("10.0.0.5", 6379)},
       1,
       0,
       0,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&1=0) or (src host "
       "10.0.0.5 and src port 6379 and tcp[3]&1=0))"},
      {"subsampling 2",
       {Bind("10.0.0.5", 6379)},
       2,
       0,
       0,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&3=0) or (src host "
       "10.0.0.5 and src port 6379 and tcp[3]&3=0))"},
      {"subsampling 7",
       {Bind("10.0.0.5", 6379)},
       7,
       0,
       0,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&127=0) or (src host "
       "10.0.0.5 and src port 6379 and tcp[3]&127=0))"},
      {"subsampling 8 tests the whole byte",
       {Bind("10.0.0.5", 6379)},
       8,
       0,
       0,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]=0) or (src host "
       "10.0.0.5 and src port 6379 and tcp[3]=0))"},
      {"subsampling 9 is clamped to 8",
       {Bind("10.0.0.5", 6379)},
       9,
       0,
       0,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]=0) or (src host "
       "10.0.0.5 and src port 6379 and tcp[3]=0))"},
      {"subsampling splits binds that share a port",
       {Bind("10.0.0.5", 6379), Bind("10.0.0.6", 6379)},
       2,
       0,
       0,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&3=0) or (src host "
       "10.0.0.5 and src port 6379 and tcp[3]&3=0) or (dst host 10.0.0.6 and dst port 6379 and "
       "tcp[1]&3=0) or (src host 10.0.0.6 and src port 6379 and tcp[3]&3=0))"},
      {"IPv6 binds are never subsampled",
       {Bind("10.0.0.5", 6379), Bind("fd00::5", 6379)},
       2,
       0,
       0,
       "tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&3=0) or (src host 10.0.0.5 and "
       "src port 6379 and tcp[3]&3=0) or (dst host fd00::5 and dst port 6379) or (src host "
       "fd00::5 and src port 6379))"},
      {"vlan level 2 with id 100",
       {Bind("10.0.0.5", 6379)},
       0,
       2,
       100,
       "(" + kOneV4 + ") or ((vlan 100) and (" + kOneV4 + ")) or (vlan and (" + kOneV4 + "))"},
      {"vlan level 1 without id",
       {Bind("10.0.0.5", 6379)},
       0,
       1,
       0,
       "(" + kOneV4 + ") or (vlan and (" + kOneV4 + "))"},
      {"vlan level 2 without id",
       {Bind("10.0.0.5", 6379)},
       0,
       2,
       0,
       "(" + kOneV4 + ") or (vlan and (" + kOneV4 + ")) or (vlan and (" + kOneV4 + "))"},
      {"vlan id without a level does nothing", {Bind("10.0.0.5", 6379)}, 0, 0, 100, kOneV4},
  };
  // The trace names the failing case, since all cases share one test body.
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        captureFilter(c.binds, c.subsampling, c.vlanLevel, c.vlanId, kLinkEthernet, "eth0");
    EXPECT_EQ(text, c.want);
    Bpf bpf(kLinkEthernet, text);
    // Compiling guards against texts that equal the expectation but that libpcap cannot parse.
    EXPECT_TRUE(bpf.ok()) << bpf.err();
  }
  // None of the Ethernet cases, the VLAN ones included, may log anything.
  EXPECT_TRUE(out_->Lines().empty()) << out_->Text();
}

TEST_F(FilterTest, VlanNeedsEthernet) {
  // On Linux cooked capture and BSD loopback the VLAN request is dropped. The text equals kOneV4
  // and one debug line names the device and link type.
  for (int32_t linkType : {kLinkLinuxSll, pcap::pkt::kLinkBsdLoopback}) {
    SCOPED_TRACE(linkType);
    // Cleared on each pass, so only this link type's line is compared.
    out_->Clear();
    const std::string text = captureFilter({Bind("10.0.0.5", 6379)}, 0, 2, 100, linkType, "lo9");
    EXPECT_EQ(text, kOneV4);
    EXPECT_EQ(Logged(*out_),
              std::vector<std::string>{"[DEBUG] Cannot support VLAN in lo9 due to DLT: " +
                                       std::to_string(linkType) + " != DLT_EN10MB"});
    // The library itself refuses VLAN tests on these link types; the text
    // without them compiles.
    Bpf bare(linkType, text);
    EXPECT_TRUE(bare.ok()) << bare.err();
    Bpf tagged(linkType, "vlan and " + text);
    // This shows the dropped clauses could not have compiled on these link types.
    EXPECT_FALSE(tagged.ok());
  }
}

// What a compiled filter lets through.
struct Traffic {
  const char* name;
  frames::Tcp tcp;
  frames::Link link;
  bool accepted;
};

// Builds an ACK|PSH segment with a short payload; either address family parses, so one helper
// serves IPv4 and IPv6 cases.
frames::Tcp Seg(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport) {
  frames::Tcp t;
  t.src = frames::Addr::Parse(src);
  t.dst = frames::Addr::Parse(dst);
  t.sport = sport;
  t.dport = dport;
  t.flags = pcap::pkt::kFlagACK | pcap::pkt::kFlagPSH;
  t.payload = "PING\r\n";
  return t;
}

frames::Link TaggedLink(std::vector<uint16_t> tags, uint16_t id) {
  frames::Link l = frames::EthernetLink(std::move(tags));
  l.vlanId = id;
  return l;
}

// ASSERT_TRUE returns from this helper on a compile failure, so Accepts never runs on an
// uncompiled program.
void ExpectTraffic(int32_t linkType, const std::string& text, const std::vector<Traffic>& cases) {
  Bpf bpf(linkType, text);
  ASSERT_TRUE(bpf.ok()) << bpf.err() << " in " << text;
  for (const Traffic& c : cases) {
    EXPECT_EQ(bpf.Accepts(frames::Frame(c.link, c.tcp)), c.accepted) << c.name << " | " << text;
  }
}

// Shared-port form. A bind's address as a client to 6379 on another host fails: the destination
// port is 6379 but the destination host is not a bind, and source port 40000 is not 6379. IPv6
// fails because "ip proto \\tcp" matches IPv4 only.
TEST_F(FilterTest, SharedPortFormSelectsServerTraffic) {
  const frames::Link eth = frames::EthernetLink();
  const std::string text =
      captureFilter({Bind("10.0.0.5", 6379), Bind("10.0.0.6", 6379)}, 0, 0, 0, kLinkEthernet, "");
  ExpectTraffic(
      kLinkEthernet, text,
      {
          {"request to the first bind", Seg("10.0.0.9", 40000, "10.0.0.5", 6379), eth, true},
          {"reply from the second bind", Seg("10.0.0.6", 6379, "10.0.0.9", 40000), eth, true},
          {"another host on the port", Seg("10.0.0.9", 40000, "10.0.0.7", 6379), eth, false},
          {"a bind's other port", Seg("10.0.0.9", 40000, "10.0.0.5", 6380), eth, false},
          {"a bind as client to port 6379 elsewhere", Seg("10.0.0.5", 40000, "10.0.0.9", 6379), eth,
           false},
          {"IPv6 to the port", Seg("fd00::9", 40000, "fd00::5", 6379), eth, false},
      });
}

// With an IPv6 bind the text starts with plain "tcp", so both families pass, still limited to the
// bind hosts and port 6379.
TEST_F(FilterTest, MixedFamiliesSelectBoth) {
  const frames::Link eth = frames::EthernetLink();
  const std::string text =
      captureFilter({Bind("10.0.0.5", 6379), Bind("fd00::5", 6379)}, 0, 0, 0, kLinkEthernet, "");
  ExpectTraffic(kLinkEthernet, text,
                {
                    {"IPv4 request", Seg("10.0.0.9", 40000, "10.0.0.5", 6379), eth, true},
                    {"IPv6 request", Seg("fd00::9", 40000, "fd00::5", 6379), eth, true},
                    {"IPv6 reply", Seg("fd00::5", 6379, "fd00::9", 40000), eth, true},
                    {"IPv6 other host", Seg("fd00::9", 40000, "fd00::6", 6379), eth, false},
                    {"IPv6 other port", Seg("fd00::9", 40000, "fd00::5", 6380), eth, false},
                });
}

// At subsampling 2 the mask is &3 on the client port's low byte, tcp[1] for requests and tcp[3]
// for replies. 0x40&3 = 0 passes, 40001 (0x41) and 40002 (0x42) fail, and 40004 (0x44) passes. At
// 8 the whole byte must be zero, so 40000 (0x40) fails and 40192 (0x00) passes.
TEST_F(FilterTest, SubsamplingKeepsClientPortsByLowByte) {
  const frames::Link eth = frames::EthernetLink();
  // 40000 is 0x9c40, 40192 is 0x9d00.
  const std::string quarter = captureFilter({Bind("10.0.0.5", 6379)}, 2, 0, 0, kLinkEthernet, "");
  ExpectTraffic(
      kLinkEthernet, quarter,
      {
          {"request, low bits clear", Seg("10.0.0.9", 40000, "10.0.0.5", 6379), eth, true},
          {"reply, low bits clear", Seg("10.0.0.5", 6379, "10.0.0.9", 40000), eth, true},
          {"request, low bit set", Seg("10.0.0.9", 40001, "10.0.0.5", 6379), eth, false},
          {"reply, second bit set", Seg("10.0.0.5", 6379, "10.0.0.9", 40002), eth, false},
          {"request, bit 2 only", Seg("10.0.0.9", 40004, "10.0.0.5", 6379), eth, true},
          {"other host", Seg("10.0.0.9", 40000, "10.0.0.6", 6379), eth, false},
      });
  const std::string whole = captureFilter({Bind("10.0.0.5", 6379)}, 8, 0, 0, kLinkEthernet, "");
  ExpectTraffic(
      kLinkEthernet, whole,
      {
          {"low byte 0x40", Seg("10.0.0.9", 40000, "10.0.0.5", 6379), eth, false},
          {"low byte 0", Seg("10.0.0.9", 40192, "10.0.0.5", 6379), eth, true},
          {"reply to low byte 0", Seg("10.0.0.5", 6379, "10.0.0.9", 40192), eth, true},
          {"reply to low byte 0x40", Seg("10.0.0.5", 6379, "10.0.0.9", 40000), eth, false},
      });
  // IPv6 clients pass whatever their port.
  const std::string mixed =
      captureFilter({Bind("10.0.0.5", 6379), Bind("fd00::5", 6379)}, 2, 0, 0, kLinkEthernet, "");
  // The IPv6 bind gets no tcp[] test, so an odd client port still passes, while the IPv4 bind
  // stays thinned.
  ExpectTraffic(kLinkEthernet, mixed,
                {
                    {"IPv6 odd port", Seg("fd00::9", 40001, "fd00::5", 6379), eth, true},
                    {"IPv4 odd port", Seg("10.0.0.9", 40001, "10.0.0.5", 6379), eth, false},
                    {"IPv4 even port", Seg("10.0.0.9", 40000, "10.0.0.5", 6379), eth, true},
                });
}

// Level 2 with id 100. Untagged frames match the plain clause, and a single tag must carry id 100,
// whether its type is 0x8100 or 0x88A8. A two-tag frame passes with id 200, and a three-tag frame
// fails: no clause reaches the third tag.
TEST_F(FilterTest, VlanClausesFollowTagDepth) {
  const frames::Link eth = frames::EthernetLink();
  const frames::Tcp req = Seg("10.0.0.9", 40000, "10.0.0.5", 6379);
  const frames::Tcp other = Seg("10.0.0.9", 40000, "10.0.0.6", 6379);
  const std::string text = captureFilter({Bind("10.0.0.5", 6379)}, 0, 2, 100, kLinkEthernet, "");
  ExpectTraffic(kLinkEthernet, text,
                {
                    {"untagged", req, eth, true},
                    {"tag 100", req, TaggedLink({0x8100}, 100), true},
                    {"802.1ad tag 100", req, TaggedLink({0x88A8}, 100), true},
                    {"single tag of another id", req, TaggedLink({0x8100}, 200), false},
                    {"two tags, any id", req, TaggedLink({0x88A8, 0x8100}, 200), true},
                    {"three tags", req, TaggedLink({0x88A8, 0x8100, 0x8100}, 100), false},
                    {"tag 100, other host", other, TaggedLink({0x8100}, 100), false},
                    {"two tags, other host", other, TaggedLink({0x88A8, 0x8100}, 100), false},
                });
  // Without a VLAN level, libpcap reads a tagged frame at untagged offsets, so even tag 100 to the
  // bind fails.
  const std::string untagged = captureFilter({Bind("10.0.0.5", 6379)}, 0, 0, 0, kLinkEthernet, "");
  ExpectTraffic(kLinkEthernet, untagged,
                {
                    {"untagged", req, eth, true},
                    {"tag 100", req, TaggedLink({0x8100}, 100), false},
                });
}

// Level 1 on cooked capture is dropped, leaving the plain filter, which still selects the bind's
// requests and replies in SLL frames.
TEST_F(FilterTest, CookedCaptureWithoutVlan) {
  const frames::Link sll = frames::SllLink();
  const std::string text = captureFilter({Bind("10.0.0.5", 6379)}, 0, 1, 0, kLinkLinuxSll, "any");
  ExpectTraffic(kLinkLinuxSll, text,
                {
                    {"request", Seg("10.0.0.9", 40000, "10.0.0.5", 6379), sll, true},
                    {"reply", Seg("10.0.0.5", 6379, "10.0.0.9", 40000), sll, true},
                    {"other host", Seg("10.0.0.9", 40000, "10.0.0.6", 6379), sll, false},
                });
}

}  // namespace
}  // namespace qm::proto::tcp::sniffer
