/*
 * Exercises the capture handle against capture files written by the test frame writer and, where
 * the process may capture, against the loopback device. Offline tests write a scripted TCP
 * conversation, sometimes with two frames that must not decode. They read it back through the
 * three read paths (the reusing loop, the allocating loop and one-frame reads) and compare each
 * decoded packet with the conversation's own. Other tests cover stopping and faults in the
 * callback, filters, refused opens, Close and settings. Live tests open lo through OpenLo, run the
 * loop on a task, and end it with BreakLoop from the test thread before joining.
 */
#include "proto/pcap/pcap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/chan.h"
#include "runtime/fault.h"
#include "runtime/format.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "testing/frames/frames.h"
#include "testing/needs/needs.h"

namespace qm::proto::pcap {
namespace {

namespace fr = qm::testing::frames;
namespace pk = qm::proto::pcap::pkt;

// The process id in the name keeps test binaries run side by side from sharing one file in the
// common temporary directory.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "qm_pcap_" + std::to_string(getpid()) + "_" + name + ".pcap";
}

// Compares only decoded fields, not Saved or the payload's storage, so a packet viewing the
// library's buffer equals an owning packet with the same bytes.
void ExpectSamePacket(const TcpPacket& got, const TcpPacket& want) {
  EXPECT_EQ(got.GetSrc(), want.GetSrc());
  EXPECT_EQ(got.GetDst(), want.GetDst());
  EXPECT_EQ(got.Seq, want.Seq);
  EXPECT_EQ(got.AckSeq, want.AckSeq);
  EXPECT_EQ(got.Flags, want.Flags);
  EXPECT_EQ(got.HeaderLen, want.HeaderLen);
  EXPECT_EQ(got.IsIPv4, want.IsIPv4);
  EXPECT_EQ(got.Timestamp, want.Timestamp);
  EXPECT_EQ(got.Payload, want.Payload);
}

// Every name passes through unchanged, the empty name and a backslashed form included.
TEST(DeviceNameTest, LinuxNamesNeedNoPrefix) {
  for (const char* name : {"eth0", "lo", "any", "", "\\Device\\NPF_x"}) {
    EXPECT_EQ(DeviceName(name), name);
  }
}

// A conversation with two frames that do not decode: one cut by the
// snapshot length, one of an unknown Ethernet type.
struct File {
  std::string path;
  fr::Conversation conv;
  // Removing the file in the destructor also cleans up when an ASSERT returns early from the test.
  ~File() { std::remove(path.c_str()); }
};

File WriteConversation(const std::string& name, const fr::Link& link, bool addBad) {
  fr::ConversationOptions o;
  o.link = link;
  o.clientIsn = 0xfffffffa;  // wraps during the request
  File f{TempPath(name), fr::Conversation({"127.0.0.1", 40001}, {"127.0.0.1", 6379}, o)};
  f.conv.Handshake().Request("*2\r\n$3\r\nGET\r\n$1\r\nk\r\n").Reply("$1\r\nv\r\n").Close();
  // 4096 is the file's snapshot length, which the offline test reads back as Snaplen.
  auto w = fr::PcapWriter::Open(f.path, link.type, 4096);
  EXPECT_TRUE(w.has_value());
  const auto& segs = f.conv.Segments();
  for (size_t i = 0; i < segs.size(); ++i) {
    (*w)->Write(segs[i]);
    // After the third segment, two copies of the request (segs[3]) go in. The first has a captured
    // length one byte below its wire length, which the decoder rejects as short. The second has
    // its link-level type field overwritten.
    if (addBad && i == 2) {
      const fr::Bytes& b = segs[3].frame;
      (*w)->Write(b, static_cast<uint32_t>(b.size() - 1), static_cast<uint32_t>(b.size()),
                  segs[3].time);
      // The type field sits at a different offset per link: byte 12 of Ethernet (here the outer
      // tag of a tagged frame), byte 14 of the first cooked header, byte 0 of the second, and for
      // BSD loopback the first byte of the little-endian family word.
      fr::Bytes odd = segs[3].frame;
      if (link.type == pk::kLinkEthernet) odd[12] = 0x88, odd[13] = 0xb5;
      if (link.type == pk::kLinkLinuxSll) odd[14] = 0x88, odd[15] = 0xb5;
      if (link.type == pk::kLinkLinuxSll2) odd[0] = 0x88, odd[1] = 0xb5;
      if (link.type == pk::kLinkBsdLoopback) odd[0] = 23;
      (*w)->Write(odd, segs[3].time);
    }
  }
  (*w)->Close();
  return f;
}

class OfflineTest : public ::testing::TestWithParam<int> {
 protected:
  // Parameters 0 to 3 pick BSD loopback, Ethernet with one 0x8100 tag, and the two cooked forms,
  // so each offset path of the decoder is read.
  fr::Link LinkOf() const {
    switch (GetParam()) {
      case 0:
        return fr::BsdLink();
      case 1:
        return fr::EthernetLink({0x8100});
      case 2:
        return fr::SllLink();
      default:
        return fr::Sll2Link();
    }
  }
};

// A file written by the pcap writer reads back frame for frame on every
// read path, the bad frames skipped.
TEST_P(OfflineTest, ReadsBackWhatTheWriterWrote) {
  const fr::Link link = LinkOf();
  // true adds the two bad frames, which every read path must skip.
  File f = WriteConversation("readback" + std::to_string(GetParam()), link, true);
  const std::vector<TcpPacket> want = f.conv.Packets();
  // Eight segments from handshake through close; the two bad frames are not among them.
  ASSERT_EQ(want.size(), 8u);

  auto h = Pcap::OpenOffline(f.path);
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ((*h)->FileName, f.path);
  EXPECT_EQ((*h)->Datalink(), link.type);
  EXPECT_EQ((*h)->Snaplen, 4096);
  std::vector<TcpPacket> got;
  (*h)->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
    // The reusing loop hands over the handle's own Packet each time, viewing the library's buffer,
    // so it is cloned before the next frame overwrites it.
    EXPECT_FALSE(p.Saved);
    EXPECT_EQ(&p, &(*h)->Packet);
    got.push_back(p.Clone());
    return false;
  });
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSamePacket(got[i], want[i]);
  }
  // The SYN uses one sequence number, so the request starts at the client's initial number plus
  // one: 0xfffffffa + 1.
  EXPECT_EQ(got[3].Seq, 0xfffffffbu);
  // Unsigned addition wraps like TCP sequence space: 0xfffffffb plus the 20-byte request gives
  // 0xf.
  EXPECT_EQ(got[5].Seq, 0xfffffffbu + static_cast<uint32_t>(got[3].Payload.size()));
  EXPECT_FALSE((*h)->Getstats().has_value());  // files keep no library counts
  // The handle's own counts: every frame read, the two bad ones by status.
  // They stay readable once the handle is closed.
  (*h)->Close();
  const stat::Stat own = (*h)->Counts();
  // 10 = the 8 decoded frames plus the 2 rejected ones; each rejection is counted once under its
  // status's name.
  EXPECT_EQ(own.Captured, 10u);
  uint32_t failed = 0;
  for (const auto& [name, n] : own.DecodeErr) failed += n;
  EXPECT_EQ(failed, 2u);
  // A file has only the handle's own counts; the library's received and drop counts stay zero.
  EXPECT_EQ(own.Received + own.Dropped + own.IfDropped, 0u);

  auto h2 = Pcap::OpenOffline(f.path);
  ASSERT_TRUE(h2.has_value());
  got.clear();
  (*h2)->LoopWithCallback(0, [&](TcpPacket p) {
    // The allocating loop gives each packet its own payload storage, so it can be moved into the
    // vector without cloning.
    EXPECT_TRUE(p.Saved);
    got.push_back(std::move(p));
    return false;
  });
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ExpectSamePacket(got[i], want[i]);

  auto h3 = Pcap::OpenOffline(f.path);
  ASSERT_TRUE(h3.has_value());
  std::vector<int> results;
  got.clear();
  // Reads one frame per call until a negative result, recording the library's code for each call.
  for (;;) {
    auto [p, rc] = (*h3)->NextEx2();
    results.push_back(rc);
    if (rc == 1) got.push_back(*p);
    if (rc < 0) break;
    if (rc != 1) {
      EXPECT_FALSE(p.has_value());
    }
  }
  // The three handshake frames give 1, the two bad frames give 0 with no packet, the five
  // remaining good frames give 1, and -2 marks the end of the file.
  EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 0, 0, 1, 1, 1, 1, 1, -2}));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ExpectSamePacket(got[i], want[i]);
}

INSTANTIATE_TEST_SUITE_P(LinkTypes, OfflineTest, ::testing::Values(0, 1, 2, 3));

TEST(PcapTest, CallbackTrueStopsAfterThatFrame) {
  File f = WriteConversation("stop", fr::EthernetLink(), false);
  auto h = Pcap::OpenOffline(f.path);
  ASSERT_TRUE(h.has_value());
  int calls = 0;
  (*h)->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++calls == 2; });
  // Returning true on the second frame stops the loop right after it; the file's read position
  // stays there.
  EXPECT_EQ(calls, 2);
  // The next loop goes on with the following frame.
  std::vector<uint32_t> seqs;
  (*h)->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
    seqs.push_back(p.Seq);
    return false;
  });
  // The second loop starts at the third segment and reads the rest.
  EXPECT_EQ(seqs.size(), f.conv.Segments().size() - 2);
  EXPECT_EQ(seqs.front(), f.conv.Segments()[2].tcp.seq);
}

TEST(PcapTest, CallbackFaultIsRethrownAfterTheLoop) {
  File f = WriteConversation("fault", fr::EthernetLink(), false);
  auto h = Pcap::OpenOffline(f.path);
  ASSERT_TRUE(h.has_value());
  int calls = 0;
  EXPECT_THROW((*h)->LoopWithCallbackAllocless(0,
                                               [&](TcpPacket&) -> bool {
                                                 ++calls;
                                                 runtime::Panic("callback broke");
                                               }),
               runtime::Fault);
  // The loop ended at the first frame, and the fault reached the caller only after the library's
  // loop had returned.
  EXPECT_EQ(calls, 1);
  // The handle is still sound; the next loop reads on.
  EXPECT_THROW((*h)->LoopWithCallback(0,
                                      [&](TcpPacket) -> bool {
                                        ++calls;
                                        // A plain C++ exception from the allocating loop takes the
                                        // same path; this loop starts at the second frame because
                                        // the faulting loop consumed the first.
                                        throw std::runtime_error("again");
                                      }),
               std::runtime_error);
  EXPECT_EQ(calls, 2);
  (*h)->Close();
}

TEST(PcapTest, SetfilterInstallsAndRecords) {
  const std::string path = TempPath("filter");
  {
    // Four Ethernet frames that differ only in destination port; two of them go to 6379.
    auto w = fr::PcapWriter::Open(path, pk::kLinkEthernet);
    ASSERT_TRUE(w.has_value());
    for (uint16_t port : {6379, 6380, 6379, 22}) {
      fr::Tcp t;
      t.dport = port;
      (*w)->Write(fr::Frame(fr::EthernetLink(), t), {});
    }
  }
  auto h = Pcap::OpenOffline(path);
  // On POSIX an unlinked file stays readable through an already open descriptor.
  std::remove(path.c_str());  // the open handle keeps reading it
  ASSERT_TRUE(h.has_value());

  // "tcp port" lacks a port number, so compiling fails; the error text equals GetErr's, and
  // Filters records nothing.
  auto bad = (*h)->Setfilter("tcp port");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().Text().empty());
  EXPECT_EQ(bad.error().Text(), (*h)->GetErr().Text());
  EXPECT_TRUE((*h)->Filters.empty());

  auto n = (*h)->Setfilter("tcp dst port 6379");
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // A compiled program has a positive instruction count.
  EXPECT_GT(*n, 0u);
  EXPECT_EQ((*h)->Filters, std::vector<std::string>{"tcp dst port 6379"});
  int seen = 0;
  (*h)->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
    EXPECT_EQ(p.Dest, 6379);
    ++seen;
    return false;
  });
  // Only the two frames to 6379 pass the filter.
  EXPECT_EQ(seen, 2);
}

TEST(PcapTest, OpenOfflineRefusal) {
  auto h = Pcap::OpenOffline(TempPath("missing"));
  ASSERT_FALSE(h.has_value());
  // The library's text for a missing file carries the system's "No such file" message.
  EXPECT_NE(h.error().Text().find("No such file"), std::string::npos) << h.error().Text();

  const std::string junk = TempPath("junk");
  FILE* f = std::fopen(junk.c_str(), "w");
  std::fputs("not a capture file at all", f);
  std::fclose(f);
  h = Pcap::OpenOffline(junk);
  std::remove(junk.c_str());
  ASSERT_FALSE(h.has_value());
  EXPECT_FALSE(h.error().Text().empty());

  // A sound file of a link type the decoder does not read: every frame would
  // be "unkdlt", so it is refused with the type named.
  const std::string other = TempPath("other-link");
  // DLT_USER0 has no library name, so the expected message calls it "unknown".
  for (auto [dlt, name] : {std::pair{DLT_RAW, "RAW"},
                           {DLT_IEEE802_11, "IEEE802_11"},
                           {DLT_LOOP, "LOOP"},
                           {DLT_USER0, "unknown"}}) {
    SCOPED_TRACE(name);
    auto w = fr::PcapWriter::Open(other, dlt);
    ASSERT_TRUE(w.has_value());
    (*w)->Write(fr::Frame(fr::EthernetLink(), fr::Tcp{}), {});
    (*w)->Close();
    // The refusal comes at open, from the file's link type alone; the frame written never gets
    // read.
    h = Pcap::OpenOffline(other);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Text(), runtime::Format("link type %s (DLT %d) is not supported: only "
                                                "Ethernet, BSD loopback and Linux cooked "
                                                "captures are decoded",
                                                name, dlt));
  }
  std::remove(other.c_str());
}

TEST(PcapTest, CloseIsFinal) {
  File f = WriteConversation("close", fr::EthernetLink(), false);
  auto h = Pcap::OpenOffline(f.path);
  ASSERT_TRUE(h.has_value());
  Pcap& p = **h;
  p.Close();
  // The second Close does nothing.
  p.Close();
  p.BreakLoop();  // nothing to break
  EXPECT_FALSE(p.Getstats().has_value());
  EXPECT_FALSE(p.Setfilter("tcp").has_value());
  // A closed handle reports -1.
  EXPECT_EQ(p.Datalink(), -1);
  int calls = 0;
  // The callback would stop at once, but a closed handle never calls it.
  p.LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++calls > 0; });
  EXPECT_EQ(calls, 0);
  // PCAP_ERROR is -1.
  EXPECT_EQ(p.NextEx2().second, PCAP_ERROR);
}

TEST(PcapTest, SettingsBeforeActivation) {
  // This test is not guarded by QM_NEED_CAPTURE, so Create and the settings must succeed without
  // capture rights; nothing gets activated.
  auto h = Pcap::Create("lo");
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  Pcap& p = **h;
  EXPECT_EQ(p.Device, "lo");
  auto neg = p.SetBufferSize(-1);
  ASSERT_FALSE(neg.has_value());
  // A negative size is refused by the handle itself, with its own text instead of a library code.
  EXPECT_EQ(neg.error().Text(), "negative buffer size");
  EXPECT_TRUE(p.SetBufferSize(8388608).has_value());
  EXPECT_TRUE(p.SetSnaplen(65552).has_value());
  EXPECT_TRUE(p.SetTimeout(10).has_value());
  EXPECT_TRUE(p.SetPromisc(0).has_value());
  // Each accepted setting is recorded in its public field.
  EXPECT_EQ(p.Snaplen, 65552);
  EXPECT_EQ(p.Timeout, 10);
  EXPECT_EQ(p.Promisc, 0);
}

TEST(SettingErrorTest, CarriesTheLibraryCode) {
  // PCAP_ERROR_ACTIVATED is -4: the library's description, then the code.
  EXPECT_EQ(SettingError(PCAP_ERROR_ACTIVATED).Text(),
            runtime::Format("%s (errnum=-4)", pcap_statustostr(PCAP_ERROR_ACTIVATED)));
  // A positive warning carries its code the same way.
  EXPECT_NE(SettingError(PCAP_WARNING_PROMISC_NOTSUP).Text().find("(errnum=2)"), std::string::npos);
}

// A live handle on lo as the sniffer opens it.
runtime::Result<std::shared_ptr<Pcap>> OpenLo() {
  // Buffer, snapshot length and time-out are set as the sniffer sets them; promiscuous mode stays
  // at the library default.
  auto h = Pcap::Create("lo");
  if (!h) return std::unexpected(h.error());
  auto& p = **h;
  runtime::Status st = p.SetBufferSize(8388608);
  // Each step runs only if the one before succeeded, so the first failure's error is the one
  // returned.
  if (st) st = p.SetSnaplen(65552);
  if (st) st = p.SetTimeout(10);
  if (st) st = p.Activate();
  if (!st) return std::unexpected(st.error());
  return *h;
}

// Declares `h`, a live handle on lo; skips the test when this process may
// not capture.
#define QM_OPEN_LO(h)                                           \
  QM_NEED_CAPTURE();                                            \
  auto h##_open = OpenLo();                                     \
  ASSERT_TRUE(h##_open.has_value()) << h##_open.error().Text(); \
  std::shared_ptr<Pcap> h = *h##_open

TEST(PcapLiveTest, ActivationRefusals) {
  QM_OPEN_LO(lo);
  // After activation the library refuses settings.
  auto st = lo->SetSnaplen(100);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("(errnum=-4)"), std::string::npos) << st.error().Text();
  // The refused setting leaves the recorded value at what was applied before activation.
  EXPECT_EQ(lo->Snaplen, 65552);

  auto none = Pcap::Create("qm-no-such-dev0");
  ASSERT_TRUE(none.has_value());
  auto act = (*none)->Activate();
  ASSERT_FALSE(act.has_value());
  // Activating an unknown device fails with the library's no-such-device code, -5.
  EXPECT_NE(act.error().Text().find("(errnum=-5)"), std::string::npos) << act.error().Text();
}

// Sends one frame of an unknown Ethernet type on lo.
void InjectOddFrame() {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  // A separate handle sends the frame, so it shows up on lo like any other traffic.
  pcap_t* out = pcap_open_live("lo", 128, 0, 10, errbuf);
  ASSERT_NE(out, nullptr) << errbuf;
  // 60 zero bytes with only the type field set: the capture finds no IP header and counts the
  // frame under "eth".
  fr::Bytes f(60, 0);
  f[12] = 0x88;
  f[13] = 0xb5;  // local experimental type
  ASSERT_EQ(pcap_inject(out, f.data(), f.size()), 60) << pcap_geterr(out);
  pcap_close(out);
}

int Listen(uint16_t* port) {
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // On any failing step the socket is closed and -1 returned.
    close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

// A TCP exchange on a free loopback port, captured through a filter naming
// only that port, decoded, and counted by Getstats; the loop pauses (runs
// its hook) once it has taken the frames.
TEST(PcapLiveTest, CapturesALoopbackExchange) {
  QM_OPEN_LO(lo);
  uint16_t port = 0;
  int ls = Listen(&port);
  ASSERT_GE(ls, 0);
  // The filter admits the odd frame too, so its decode failure is counted.
  auto n = lo->Setfilter(runtime::Format("tcp port %d or ether proto 0x88b5", port));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  ASSERT_EQ(lo->Datalink(), DLT_EN10MB);

  // A capacity of 1024 with TrySend keeps the capture thread from waiting on the test thread.
  auto packets = runtime::MakeChan<TcpPacket>(1024);
  std::atomic<int> frames{0}, framesAtPause{0};
  // The hook records how many frames had been seen at the latest pause; equality with frames later
  // shows that a pause followed the last frame.
  lo->SetPauseHook([&] { framesAtPause.store(frames.load()); });
  runtime::Task loop = runtime::Go("capture-test", [&] {
    lo->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
      ++frames;
      // The reference is valid only during the callback, so the packet is cloned before it leaves
      // the loop thread.
      packets->TrySend(p.Clone());
      return false;
    });
  });

  // Sent before the exchange, it is the one frame that fails to decode.
  InjectOddFrame();
  // A millisecond of slack, since frame stamps and this clock reading are taken independently.
  const auto before = std::chrono::system_clock::now() - std::chrono::milliseconds(1);
  int cs = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(connect(cs, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int ss = accept(ls, nullptr, nullptr);
  ASSERT_GE(ss, 0);
  // PING is 6 bytes and +PONG 7; the sequence checks below depend on these lengths.
  ASSERT_EQ(write(cs, "PING\r\n", 6), 6);
  char buf[16];
  ASSERT_EQ(read(ss, buf, sizeof buf), 6);
  ASSERT_EQ(write(ss, "+PONG\r\n", 7), 7);
  ASSERT_EQ(read(cs, buf, sizeof buf), 7);
  // Closing both sides sends two FINs, which end the wait below.
  close(cs);
  close(ss);
  close(ls);

  std::vector<TcpPacket> got;
  int fins = 0;
  bool timedOut = false;
  runtime::Select sel;
  sel.Recv(packets, [&](std::optional<TcpPacket> p) {
    if (!p) return;
    if (p->Flags & pk::kFlagFIN) ++fins;
    got.push_back(std::move(*p));
  });
  sel.Deadline(std::chrono::seconds(10), [&] { timedOut = true; });
  while (fins < 2 && !timedOut) sel.Wait();
  const auto after = std::chrono::system_clock::now();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The hook runs on the loop thread, so the test polls until the pause after the last frame has
  // been recorded.
  while (framesAtPause.load() < frames.load() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(framesAtPause.load(), frames.load()) << "no pause after the last frame";
  // With no frame limit, only BreakLoop ends the loop; Join then waits for the task.
  lo->BreakLoop();
  loop.Join();
  while (auto p = packets->TryRecv()) got.push_back(std::move(*p));
  ASSERT_FALSE(timedOut) << "saw " << got.size() << " segments";

  const TcpPacket* syn = nullptr;
  const TcpPacket* synack = nullptr;
  const TcpPacket* req = nullptr;
  const TcpPacket* rep = nullptr;
  for (const TcpPacket& p : got) {
    EXPECT_TRUE(p.IsIPv4);
    EXPECT_TRUE(p.Source == port || p.Dest == port);
    // 20 bytes of IPv4 header plus at least 20 of TCP.
    EXPECT_GE(p.HeaderLen, 40);
    EXPECT_GE(p.Timestamp, before);
    EXPECT_LE(p.Timestamp, after);
    if (p.Flags == pk::kFlagSYN) syn = &p;
    if (p.Flags == (pk::kFlagSYN | pk::kFlagACK)) synack = &p;
    if (p.Payload == "PING\r\n") req = &p;
    if (p.Payload == "+PONG\r\n") rep = &p;
  }
  ASSERT_TRUE(syn && synack && req && rep);
  EXPECT_EQ(syn->Dest, port);
  EXPECT_EQ(syn->GetDst(), runtime::Format("127.0.0.1:%d", port));
  EXPECT_EQ(syn->GetSrc(), runtime::Format("127.0.0.1:%d", syn->Source));
  // The SYN takes one sequence number, so the SYN-ACK acknowledges ISN+1, and the request starts
  // there.
  EXPECT_EQ(synack->AckSeq, syn->Seq + 1);
  EXPECT_EQ(req->Seq, syn->Seq + 1);
  EXPECT_EQ(req->AckSeq, synack->Seq + 1);
  EXPECT_EQ(req->Source, syn->Source);
  EXPECT_TRUE(req->Flags & pk::kFlagACK);
  EXPECT_EQ(rep->Seq, synack->Seq + 1);
  // The reply acknowledges the SYN's one number plus the 6 PING bytes.
  EXPECT_EQ(rep->AckSeq, syn->Seq + 7);
  EXPECT_EQ(rep->Dest, syn->Source);

  auto st = lo->Getstats();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // Every frame that passed the filter was captured: the decoded TCP frames plus the odd one.
  EXPECT_EQ(st->Captured, got.size() + 1);
  // The odd frame is the only decode failure, under the Ethernet status name.
  EXPECT_EQ(st->DecodeErr, (std::unordered_map<std::string, uint32_t>{{"eth", 1}}));
  EXPECT_GE(st->Received, st->Captured);
  EXPECT_EQ(st->Dropped, 0u);
  EXPECT_EQ(st->ConnTracked, 0u);
  lo->Close();
  // After Close, BreakLoop does nothing.
  lo->BreakLoop();
}

TEST(PcapLiveTest, BreakLoopStopsAnIdleLoop) {
  QM_OPEN_LO(lo);
  // The filter matches nothing, so the loop sits waiting.
  ASSERT_TRUE(lo->Setfilter("ether proto 0x88b6").has_value());  // matches nothing
  runtime::Done ended;
  runtime::Task loop = runtime::Go("capture-idle", [&] {
    lo->LoopWithCallbackAllocless(0, [](TcpPacket&) { return false; });
    ended.Close();
  });
  // BreakLoop can run before the task has entered the loop; the test expects the loop to end
  // within the deadline either way.
  lo->BreakLoop();
  runtime::Select sel;
  bool timedOut = false;
  sel.OnDone(ended);
  sel.Deadline(std::chrono::seconds(10), [&] { timedOut = true; });
  sel.Wait();
  // A second break lets Join return even if the first one was missed.
  if (timedOut) lo->BreakLoop();  // unstick before failing
  loop.Join();
  EXPECT_FALSE(timedOut);
  auto st = lo->Getstats();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->DecodeErr.empty());
  // No frame passed the filter, so none were counted.
  EXPECT_EQ(st->Captured, 0u);
}

}  // namespace
}  // namespace qm::proto::pcap
