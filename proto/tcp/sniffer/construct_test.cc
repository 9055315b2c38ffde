/*
 * Tests sniffer construction on three paths: capture files built in a temporary directory and
 * opened through NewTcpDumpSniffer, the live path on the loopback device behind QM_NEED_CAPTURE,
 * and `setup` driven directly with ScriptedFilter answering Setfilter from a script. The fixture
 * sends all log output into a memory writer, so each case asserts the exact lines logged, and it
 * restores the saved level afterward. Expected filter lines get their instruction count from
 * Instructions, which asks libpcap to compile the same text on a capture of the same link type.
 * This keeps the expectations independent of the library build.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "proto/pcap/pcap.h"
#include "proto/pcap/pkt/pkt.h"
#include "proto/tcp/sniffer/devices/netdevice.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "proto/tcp/sniffer/support_test.h"
#include "runtime/error.h"
#include "testing/frames/frames.h"
#include "testing/needs/needs.h"

namespace qm::proto::tcp::sniffer {
namespace {

using testutil::Bind;
using testutil::Logged;

namespace frames = testing::frames;
using pcap::pkt::kLinkEthernet;
using runtime::Fail;

TcpConnectionHandlerFactory NoHandlers() {
  // Yields an empty handler pointer. That is enough here, because construction only stores the
  // factory and never calls it.
  return [] { return std::unique_ptr<TcpConnectionHandler>(); };
}

// A packet source whose filter installation answers from a script.
class ScriptedFilter final : public TcpPacketGenerator {
 public:
  explicit ScriptedFilter(std::vector<runtime::Result<uint32_t>> answers, int32_t dlt = 1)
      : answers_(std::move(answers)), dlt_(dlt) {}

  void BreakLoop() override {}
  // Counts calls, so tests can check that a failed setup closes the source exactly once.
  void Close() override { ++closed; }
  int32_t Datalink() const override { return dlt_; }
  // Packet reads and stats fail with end-of-file and the loops do nothing. The scripted tests only
  // exercise filter installation.
  runtime::Result<TcpPacket> GetPacket() override { return Fail(runtime::ErrEOF()); }
  runtime::Result<pcap::stat::Stat> GetStats() override { return Fail(runtime::ErrEOF()); }
  runtime::Status LoopWithCallback(int, pcap::Pcap::KeepCallback) override { return {}; }
  runtime::Status LoopWithCallbackAllocless(int, pcap::Pcap::Callback) override { return {}; }
  runtime::Result<uint32_t> Setfilter(const std::string& text) override {
    // Every text tried is recorded before an answer is taken, so the order of attempts can be
    // compared.
    filters.push_back(text);
    // An exhausted script fails, so an extra unexpected Setfilter call shows up as a failure and
    // an extra entry in `filters`.
    if (answers_.empty()) return Fail("unscripted Setfilter");
    auto a = answers_.front();
    answers_.erase(answers_.begin());
    return a;
  }

  std::vector<std::string> filters;
  int closed = 0;

 private:
  std::vector<runtime::Result<uint32_t>> answers_;
  int32_t dlt_;
};

class ConstructTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Info level makes the "Applying filter" line reach the memory writer.
    log::SetLevel(log::kInfo);
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-construct-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's writable buffer.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
    log::SetLevel(saved_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Writes each conversation's segments in order, one conversation after another. With no
  // conversations it leaves a file holding only the header, which Instructions and the
  // unsupported-link-type case rely on.
  std::string WriteCapture(const std::string& name, int32_t linkType,
                           const std::vector<const frames::Conversation*>& convs) {
    std::string path = Path(name);
    auto w = frames::PcapWriter::Open(path, linkType);
    // EXPECT rather than ASSERT because the helper returns a value; the path is returned even when
    // writing failed.
    EXPECT_TRUE(w.has_value());
    if (w) {
      for (const frames::Conversation* c : convs) {
        for (const frames::Segment& s : c->Segments()) (*w)->Write(s);
      }
      (*w)->Close();
    }
    return path;
  }

  // The instruction count libpcap gives `text` on a file of `linkType`.
  uint32_t Instructions(int32_t linkType, const std::string& text) {
    // `counted_` gives each probe file a fresh name within the test's directory.
    std::string path = WriteCapture("count-" + std::to_string(counted_++) + ".pcap", linkType, {});
    auto h = pcap::Pcap::OpenOffline(path);
    EXPECT_TRUE(h.has_value());
    if (!h) return 0;
    // On an offline handle Setfilter compiles the text for the file's link type and returns the
    // instruction count the sniffer logs.
    auto n = (*h)->Setfilter(text);
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return n.value_or(0);
  }

  // Members initialize in declaration order, so `out_` exists before `scoped_` redirects logging
  // to it, and `saved_` captures the level before SetUp changes it.
  std::shared_ptr<log::MemoryWriter> out_ = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scoped_{out_};
  log::LogLevel saved_ = log::GetLevel();
  std::filesystem::path dir_;
  int counted_ = 0;
};

// Frames a handle still delivers, with its filter installed.
int Delivered(TcpConnectionSniffer& s) {
  int n = 0;
  // Counts every packet the handle passes to the callback, which shows what the installed filter
  // lets through.
  s.handle->LoopWithCallbackAllocless(0, [&](TcpPacket&) {
    ++n;
    return false;
  });
  return n;
}

frames::Conversation Exchange(const std::string& client, uint16_t cport, const std::string& server,
                              uint16_t sport) {
  frames::Conversation c({client, cport}, {server, sport});
  c.Handshake().Request("PING\r\n").Reply("+PONG\r\n");
  return c;  // 5 segments
}

TEST_F(ConstructTest, DumpSnifferInstallsTheFilterOfTheTestDevice) {
  // Three conversations in one file: the IPv4 client on server port 6379, a second IPv4 client on
  // 6380, and an IPv6 pair on 6379. Each delivered count is five times the number of conversations
  // the filter admits.
  const frames::Conversation v4 = Exchange("127.0.0.1", 40000, "127.0.0.1", 6379);
  const frames::Conversation otherPort = Exchange("127.0.0.1", 40001, "127.0.0.1", 6380);
  const frames::Conversation v6 = Exchange("::1", 40000, "::1", 6379);
  const std::string file = WriteCapture("mixed.pcap", kLinkEthernet, {&v4, &otherPort, &v6});

  struct Case {
    const char* name;
    std::string binding;
    bool ipv6;
    uint32_t subsampling;
    std::vector<TCPAddr> binds;
    std::string filter;
    int delivered;
  };
  const std::vector<Case> cases = {
      {"one IPv4 bind",
       "127.0.0.1:6379",
       false,
       0,
       {Bind("127.0.0.1", 6379)},
       "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 6379) or (src host 127.0.0.1 and src "
       "port 6379))",
       5},
      {"both families on one port",
       "127.0.0.1:6379,[::1]:6379",
       true,
       0,
       {Bind("127.0.0.1", 6379), Bind("::1", 6379)},
       "tcp and ((dst port 6379 and (dst host 127.0.0.1 or dst host ::1)) or (src port 6379 and "
       "(src host 127.0.0.1 or src host ::1)))",
       10},
      {"a wildcard becomes the test device's IPv4 address",
       "0.0.0.0:6379,127.0.0.1:6380",
       false,
       0,
       {Bind("127.0.0.1", 6379), Bind("127.0.0.1", 6380)},
       "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 6379) or (src host 127.0.0.1 and src "
       "port 6379) or (dst host 127.0.0.1 and dst port 6380) or (src host 127.0.0.1 and src port "
       "6380))",
       10},
      // Client port 40000 has its two low bits clear, 40001 does not.
      {"subsampling drops a client by its port",
       "127.0.0.1:6379,127.0.0.1:6380",
       false,
       2,
       {Bind("127.0.0.1", 6379), Bind("127.0.0.1", 6380)},
       "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 6379 and tcp[1]&3=0) or (src host "
       "127.0.0.1 and src port 6379 and tcp[3]&3=0) or (dst host 127.0.0.1 and dst port 6380 and "
       "tcp[1]&3=0) or (src host 127.0.0.1 and src port 6380 and tcp[3]&3=0))",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_->Clear();
    auto s = NewTcpDumpSniffer(file, c.binding, c.ipv6, 0, 0, c.subsampling, NoHandlers());
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    TcpConnectionSniffer& sn = **s;
    // The dump path binds against kTestDevice, whose name every case expects.
    EXPECT_EQ(sn.device, "QMtestDEV");
    EXPECT_EQ(sn.bindings, c.binds);
    EXPECT_EQ(sn.TrackedConnections(), 0u);
    EXPECT_TRUE(sn.HasHandlerFactory());
    EXPECT_FALSE(sn.supportIPv6);  // only a live sniffer keeps the switch
    EXPECT_EQ(sn.handle->Datalink(), kLinkEthernet);
    const std::string line = "[INFO] [QMtestDEV] Applying filter [" +
                             std::to_string(Instructions(kLinkEthernet, c.filter)) +
                             "]: " + c.filter;
    // Exactly one line per construction, because denormalization runs quietly.
    EXPECT_EQ(Logged(*out_), std::vector<std::string>{line});
    EXPECT_EQ(Delivered(sn), c.delivered);
  }
}

// Each failure comes back as an error and logs nothing, since the offline path never reaches
// openFailed. `openText` asks the library for its own text about each bad file, so the
// expectations don't hardcode it.
TEST_F(ConstructTest, DumpSnifferFailures) {
  const frames::Conversation v4 = Exchange("127.0.0.1", 40000, "127.0.0.1", 6379);
  const std::string good = WriteCapture("good.pcap", kLinkEthernet, {&v4});
  const std::string missing = Path("missing.pcap");
  const std::string garbage = Path("garbage.pcap");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is opened.
  std::ofstream(garbage) << "this is not a capture file, only some text\n";
  // A link type the decoder does not read (nor libpcap's filter compiler).
  const std::string user0 = WriteCapture("user0.pcap", 147, {});

  auto openText = [](const std::string& path) {
    auto h = pcap::Pcap::OpenOffline(path);
    return h ? std::string("(opened)") : h.error().Text();
  };
  const std::string v4Filter =
      "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 6379) or (src host 127.0.0.1 and src "
      "port 6379))";

  struct Case {
    const char* name;
    std::string file;
    std::string binding;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing file", missing, "127.0.0.1:6379",
       "OpenOffline(" + missing + ") failed: " + openText(missing) + "\n"},
      {"not a capture file", garbage, "127.0.0.1:6379",
       "OpenOffline(" + garbage + ") failed: " + openText(garbage) + "\n"},
      {"IPv6 bind without IPv6", good, "[::1]:6379", "sniffer.setup error: QMtestDEV()"},
      {"empty binding", good, "", "sniffer.setup error: QMtestDEV()"},
      {"link type not decoded", user0, "127.0.0.1:6379",
       "OpenOffline(" + user0 +
           ") failed: link type unknown (DLT 147) is not supported: only Ethernet, BSD loopback "
           "and Linux cooked captures are decoded\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_->Clear();
    auto s = NewTcpDumpSniffer(c.file, c.binding, false, 0, 0, 0, NoHandlers());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.want);
    EXPECT_EQ(out_->Text(), "");
  }

  // A handle that cannot take the filter (closed here) is refused with the
  // filter text and the library's reason.
  auto h = pcap::Pcap::OpenOffline(good);
  ASSERT_TRUE(h.has_value());
  (*h)->Close();
  // The closed handle passes the open step and fails only when `setup` installs the filter.
  auto s = NewTcpDumpSniffer(*h, "127.0.0.1:6379", false, 0, 0, 0, NoHandlers());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "Error: setting filter [" + v4Filter +
                                  "] on QMtestDEV failed: capture handle is not open");
}

// Case 1: the escaped text fails with the unknown-name error and the plain text gets 17, which is
// logged. Case 2: both attempts fail and the error names the plain text. Case 3: other errors are
// returned without a retry. Case 4: an IPv6-only filter has no escaped name, so the first error
// stands after one attempt.
TEST_F(ConstructTest, SetupRetriesAnUnknownProtocolNameOnce) {
  const std::string escaped =
      "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379) or (src host 10.0.0.5 and src "
      "port 6379))";
  const std::string plain =
      "tcp and ((dst host 10.0.0.5 and dst port 6379) or (src host 10.0.0.5 and src port 6379))";
  const runtime::Error unknown("unknown ip proto 'tcp'");

  struct Case {
    const char* name;
    std::vector<TCPAddr> binds;
    std::vector<runtime::Result<uint32_t>> answers;
    std::vector<std::string> tried;
    std::string err;  // empty: success
  };
  const std::vector<Case> cases = {
      {"retry succeeds", {Bind("10.0.0.5", 6379)}, {Fail(unknown), 17u}, {escaped, plain}, ""},
      {"retry fails too",
       {Bind("10.0.0.5", 6379)},
       {Fail(unknown), Fail(unknown)},
       {escaped, plain},
       "Error: setting filter [" + plain + "] on eth7 failed: unknown ip proto 'tcp'"},
      {"other errors are not retried",
       {Bind("10.0.0.5", 6379)},
       {Fail("syntax error")},
       {escaped},
       "Error: setting filter [" + escaped + "] on eth7 failed: syntax error"},
      {"no escaped name to replace",
       {Bind("fd00::5", 6379)},
       {Fail(unknown)},
       {"tcp and ((dst host fd00::5 and dst port 6379) or (src host fd00::5 and src port 6379))"},
       "Error: setting filter [tcp and ((dst host fd00::5 and dst port 6379) or (src host fd00::5 "
       "and src port 6379))] on eth7 failed: unknown ip proto 'tcp'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_->Clear();
    auto gen = std::make_shared<ScriptedFilter>(c.answers);
    auto s = std::make_shared<TcpConnectionSniffer>(gen);
    Netdevice dev{"eth7", c.binds, false, std::nullopt};
    auto st = s->setup(dev, 0, 0, 0, NoHandlers());
    EXPECT_EQ(gen->filters, c.tried);
    // The name is kept on failure too, because `setup` records it first.
    EXPECT_EQ(s->device, "eth7");
    if (c.err.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_EQ(gen->closed, 0);
      EXPECT_EQ(s->bindings, c.binds);
      EXPECT_TRUE(s->HasHandlerFactory());
      EXPECT_EQ(Logged(*out_),
                std::vector<std::string>{"[INFO] [eth7] Applying filter [17]: " + c.tried.back()});
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.err);
      EXPECT_EQ(gen->closed, 1);  // a sniffer without its filter keeps no handle
      // On failure bindings and factory stay unset, because `setup` stores them only after a
      // filter is installed.
      EXPECT_TRUE(s->bindings.empty());
      EXPECT_FALSE(s->HasHandlerFactory());
      EXPECT_EQ(out_->Text(), "");
    }
  }
}

// The script holds an answer, yet `filters` stays empty: each refused device is turned away before
// any filter is built. The error prints the device name with its state in parentheses.
TEST_F(ConstructTest, SetupRefusesUnusableDevices) {
  struct Case {
    Netdevice dev;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"eth7", {}, false, std::nullopt}, "sniffer.setup error: eth7()"},
      {{"eth7", {Bind("10.0.0.5", 6379)}, true, runtime::Error("boom")},
       "sniffer.setup error: eth7(Error IsLoopback 10.0.0.5:6379)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto gen = std::make_shared<ScriptedFilter>(std::vector<runtime::Result<uint32_t>>{1u});
    auto s = std::make_shared<TcpConnectionSniffer>(gen);
    auto st = s->setup(c.dev, 0, 0, 0, NoHandlers());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_TRUE(gen->filters.empty());
    EXPECT_EQ(s->device, "eth7");
  }
}

// Opens `lo`, or tells why it cannot.
runtime::Result<std::shared_ptr<pcap::Pcap>> OpenLo(bool promisc, int32_t timeoutMs) {
  // A 1 MiB buffer and a snapshot length of 2000.
  return customPcapOpenLive("lo", 1 << 20, 2000, promisc, timeoutMs);
}

TEST_F(ConstructTest, OpenLiveSettings) {
  struct Case {
    bool promisc;
    int32_t timeout;
    int32_t wantTimeout;
  };
  QM_NEED_CAPTURE();
  // Timeouts of 0 and one below the minimum are raised to minCaptureTimeout; 250 is kept as asked.
  for (const Case& c : std::vector<Case>{{false, 0, minCaptureTimeout},
                                                {false, minCaptureTimeout - 1, minCaptureTimeout},
                                                {true, 250, 250}}) {
    SCOPED_TRACE(c.timeout);
    auto h = OpenLo(c.promisc, c.timeout);
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    EXPECT_EQ((*h)->Device, "lo");
    EXPECT_EQ((*h)->Snaplen, 2000);
    EXPECT_EQ((*h)->Timeout, c.wantTimeout);
    EXPECT_EQ((*h)->Promisc, c.promisc ? 1 : 0);
    EXPECT_EQ((*h)->Datalink(), kLinkEthernet);
    (*h)->Close();
  }
  // Empty output also shows that promiscuous mode was accepted, since its failure would print.
  EXPECT_EQ(out_->Text(), "");
}

TEST_F(ConstructTest, OpenLiveFailures) {
  // Oracle for the activation text of a device that does not exist.
  std::string activateErr = "(activated)";
  {
    auto h = pcap::Pcap::Create("qmnodev0");
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    auto st = (*h)->Activate();
    ASSERT_FALSE(st.has_value());
    activateErr = st.error().Text();
  }
  struct Case {
    std::string device;
    int32_t bufLen;
    std::string warn;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"qmnodev0", 1 << 20, "[WARN] Activate failed: " + activateErr, activateErr},
      {"lo", -1, "[WARN] SetBufferSize failed: negative buffer size", "negative buffer size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    out_->Clear();
    auto h = customPcapOpenLive(c.device, c.bufLen, 2000, false, 0);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Text(), c.err);
    EXPECT_EQ(Logged(*out_), std::vector<std::string>{c.warn});

    out_->Clear();
    Netdevice dev{c.device, {Bind("127.0.0.1", 6379)}, false, std::nullopt};
    // The live constructor adds only the "Openlive(...) failed: " prefix and logs the same single
    // warning as the direct call.
    auto s = NewTcpConnectionSniffer(dev, c.bufLen, 2000, 0, 0, 0, 0, NoHandlers(), false);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "Openlive(" + c.device + ") failed: " + c.err);
    EXPECT_EQ(Logged(*out_), std::vector<std::string>{c.warn});
  }
}

TEST_F(ConstructTest, LiveSnifferOnLoopback) {
  QM_NEED_CAPTURE();
  // With an IPv6 bind the filter uses plain "tcp" and both address families share one port clause.
  const std::string filter =
      "tcp and ((dst port 6379 and (dst host 127.0.0.1 or dst host ::1)) or (src port 6379 and "
      "(src host 127.0.0.1 or src host ::1)))";
  Netdevice dev{"lo", {Bind("127.0.0.1", 6379), Bind("::1", 6379)}, true, std::nullopt};
  auto s = NewTcpConnectionSniffer(dev, 1 << 20, 65552, 0, 0, 0, 0, NoHandlers(), true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ((*s)->device, "lo");
  EXPECT_TRUE((*s)->supportIPv6);
  EXPECT_EQ((*s)->bindings, dev.Binds);
  EXPECT_EQ((*s)->TrackedConnections(), 0u);
  EXPECT_EQ(Logged(*out_),
            std::vector<std::string>{"[INFO] [lo] Applying filter [" +
                                     std::to_string(Instructions(kLinkEthernet, filter)) +
                                     "]: " + filter});
  (*s)->handle->Close();

  out_->Clear();
  Netdevice bare{"lo", {}, true, std::nullopt};
  // With no binds the handle opens, but `setup` refuses it and logs nothing, so the refusal shows
  // only in the error text.
  auto refused = NewTcpConnectionSniffer(bare, 1 << 20, 65552, 0, 0, 0, 0, NoHandlers(), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "sniffer.setup error: lo(IsLoopback )");
  EXPECT_EQ(out_->Text(), "");
}

}  // namespace
}  // namespace qm::proto::tcp::sniffer
