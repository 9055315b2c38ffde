#include "proto/pcap/pcap.h"

#include <chrono>

#include "runtime/format.h"

namespace qm::proto::pcap {

namespace {

using runtime::Error;
using runtime::Fail;

std::string ErrBuf(const char* buf) { return std::string(buf); }

// A capture whose frames cannot decode would count every one as "unkdlt"
// and report nothing else, so it is refused where it opens.
runtime::Status CheckLinkType(int32_t dlt) {
  if (dlt < 0) return Fail(runtime::Errorf("invalid DLT %d", dlt));
  if (pkt::DecodesLinkType(dlt)) return {};
  const char* name = pcap_datalink_val_to_name(dlt);
  return Fail(Error(runtime::Format("link type %s (DLT %d) is not supported: only Ethernet, BSD "
                                    "loopback and Linux cooked captures are decoded",
                                    name != nullptr ? name : "unknown", dlt),
                    ErrLinkTypeUnsupported()));
}

}  // namespace

QM_SENTINEL_ERROR(ErrLinkTypeUnsupported, "link type not supported");

std::string DeviceName(std::string_view name) { return std::string(name); }

Error SettingError(int code) {
  return runtime::Errorf("%s (errnum=%d)", pcap_statustostr(code), code);
}

Pcap::~Pcap() { Close(); }

runtime::Result<std::shared_ptr<Pcap>> Pcap::Create(std::string_view device) {
  auto p = std::make_shared<Pcap>(Token{});
  p->Device = DeviceName(device);
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  p->cptr = pcap_create(p->Device.c_str(), errbuf);
  if (p->cptr == nullptr) return Fail(ErrBuf(errbuf));
  return p;
}

runtime::Result<std::shared_ptr<Pcap>> Pcap::OpenOffline(const std::string& file) {
  auto p = std::make_shared<Pcap>(Token{});
  p->FileName = file;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  p->cptr = pcap_open_offline(file.c_str(), errbuf);
  if (p->cptr == nullptr) return Fail(ErrBuf(errbuf));
  p->Snaplen = pcap_snapshot(p->cptr);
  p->datalinkType = pcap_datalink(p->cptr);
  if (auto st = CheckLinkType(p->datalinkType); !st) {
    p->Close();
    return Fail(st.error());
  }
  return p;
}

// Every call below needs the library handle; one that was never opened or is
// closed already gets an error instead of a null handle.
#define QM_NEED_HANDLE()                                            \
  do {                                                              \
    if (cptr == nullptr) return Fail("capture handle is not open"); \
  } while (0)

runtime::Status Pcap::SetBufferSize(int32_t bytes) {
  if (bytes < 0) return Fail("negative buffer size");
  QM_NEED_HANDLE();
  int rc = pcap_set_buffer_size(cptr, bytes);
  if (rc < 0) return Fail(SettingError(rc));
  return {};
}

runtime::Status Pcap::Apply(int (*set)(::pcap_t*, int), int32_t value, int32_t& recorded) {
  QM_NEED_HANDLE();
  int rc = set(cptr, value);
  if (rc != 0) return Fail(SettingError(rc));
  recorded = value;
  return {};
}

runtime::Status Pcap::SetSnaplen(int32_t bytes) { return Apply(&pcap_set_snaplen, bytes, Snaplen); }

runtime::Status Pcap::SetPromisc(int32_t on) { return Apply(&pcap_set_promisc, on, Promisc); }

runtime::Status Pcap::SetTimeout(int32_t milliseconds) {
  return Apply(&pcap_set_timeout, milliseconds, Timeout);
}

runtime::Status Pcap::Activate() {
  QM_NEED_HANDLE();
  // Warnings (positive results) fail too: a half-working capture is worse
  // than a clear refusal.
  int rc = pcap_activate(cptr);
  if (rc != 0) {
    std::string detail = rc < 0 ? pcap_geterr(cptr) : "";
    Error e = SettingError(rc);
    if (!detail.empty()) return Fail(Error(detail + ": " + e.Text(), e));
    return Fail(e);
  }
  datalinkType = pcap_datalink(cptr);
  return CheckLinkType(datalinkType);
}

int32_t Pcap::Datalink() const { return cptr == nullptr ? -1 : pcap_datalink(cptr); }

runtime::Result<uint32_t> Pcap::Setfilter(const std::string& text) {
  QM_NEED_HANDLE();
  bpf_program prog{};
  if (pcap_compile(cptr, &prog, text.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) return Fail(GetErr());
  const uint32_t n = prog.bf_len;
  const int rc = pcap_setfilter(cptr, &prog);
  pcap_freecode(&prog);
  if (rc != 0) return Fail(GetErr());
  Filters.push_back(text);
  return n;
}

#undef QM_NEED_HANDLE

void Pcap::Entry(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
  auto* p = reinterpret_cast<Pcap*>(user);
  if (!p->trap_->Run([&] { p->OnFrame(*h, bytes); })) pcap_breakloop(p->cptr);
}

void Pcap::EntryKeep(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
  auto* p = reinterpret_cast<Pcap*>(user);
  if (!p->trap_->Run([&] { p->OnFrameKeep(*h, bytes); })) pcap_breakloop(p->cptr);
}

void Pcap::countFrame() {
  // Only the task reading the handle counts, so a plain store serves; other
  // tasks read the count.
  pktCnt.store(pktCnt.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Pcap::CountErr(pkt::PktDecodeStatus st) {
  size_t i = std::min(static_cast<size_t>(st), pkt::kPktDecodeStatusCount - 1);
  pktErr[i].fetch_add(1, std::memory_order_relaxed);
}

void Pcap::OnFrame(const pcap_pkthdr& h, const u_char* bytes) {
  countFrame();
  auto st = pkt::NewPacketAllocless(h, bytes, datalinkType, Packet);
  if (st != pkt::PktDecodeStatus::kOk) {
    CountErr(st);
    return;
  }
  if (loopCallback(Packet)) BreakLoop();
}

void Pcap::OnFrameKeep(const pcap_pkthdr& h, const u_char* bytes) {
  countFrame();
  TcpPacket p;
  if (pkt::NewPacketAllocless(h, bytes, datalinkType, p) != pkt::PktDecodeStatus::kOk) {
    CountErr(pkt::PktDecodeStatus::kUnknown);
    return;
  }
  if (keepCallback_(p.Clone())) BreakLoop();
}

runtime::Status Pcap::RunLoop(int count, pcap_handler entry) {
  if (cptr == nullptr) return {};
  runtime::FaultTrap trap;
  trap_ = &trap;
  int rc = 0;
  if (count <= 0 && FileName.empty() && pauseHook_) {
    // The library's loop, a read of every ready frame at a time, with the
    // pause between the reads.
    do {
      rc = pcap_dispatch(cptr, -1, entry, reinterpret_cast<u_char*>(this));
      if (rc >= 0) pauseHook_();
    } while (rc >= 0);
  } else {
    rc = pcap_loop(cptr, count, entry, reinterpret_cast<u_char*>(this));
  }
  trap_ = nullptr;
  trap.Rethrow();
  if (rc == PCAP_ERROR) return Fail(GetErr());
  return {};
}

runtime::Status Pcap::LoopWithCallbackAllocless(int count, Callback callback) {
  loopCallback = std::move(callback);
  return RunLoop(count, &Pcap::Entry);
}

runtime::Status Pcap::LoopWithCallback(int count, KeepCallback callback) {
  keepCallback_ = std::move(callback);
  return RunLoop(count, &Pcap::EntryKeep);
}

std::pair<std::optional<TcpPacket>, int> Pcap::NextEx2() {
  if (cptr == nullptr) return {std::nullopt, PCAP_ERROR};
  if (datalinkType == -1) datalinkType = pcap_datalink(cptr);
  pcap_pkthdr* h = nullptr;
  const u_char* bytes = nullptr;
  int rc = pcap_next_ex(cptr, &h, &bytes);
  if (rc != 1) return {std::nullopt, rc};
  countFrame();
  TcpPacket p;
  if (pkt::NewPacketAllocless(*h, bytes, datalinkType, p) != pkt::PktDecodeStatus::kOk) {
    CountErr(pkt::PktDecodeStatus::kUnknown);
    return {std::nullopt, 0};
  }
  return {p.Clone(), 1};
}

void Pcap::BreakNow() {
  std::lock_guard<std::mutex> lock(m);
  if (cptr != nullptr) pcap_breakloop(cptr);
}

void Pcap::BreakLoop() {
  // The library's break only sets a flag and wakes the loop's poll, and the
  // handle's lock is never held across a loop, so the break is made in
  // place on any thread; no helper task, and no pause for it to run.
  BreakNow();
}

runtime::Result<stat::Stat> Pcap::Getstats() {
  pcap_stat ps{};
  {
    // Under the lock, so a concurrent Close never frees the handle mid-call.
    std::lock_guard<std::mutex> lock(m);
    if (cptr == nullptr) return Fail("capture handle is not open");
    if (pcap_stats(cptr, &ps) == -1) return Fail(GetErr());
  }
  stat::Stat s = Counts();
  s.Received = ps.ps_recv;
  s.Dropped = ps.ps_drop;
  s.IfDropped = ps.ps_ifdrop;
  return s;
}

stat::Stat Pcap::Counts() const {
  stat::Stat s;
  for (size_t i = 1; i < pkt::kPktDecodeStatusCount; ++i) {
    uint32_t n = pktErr[i].load(std::memory_order_relaxed);
    if (n != 0) s.DecodeErr.emplace(pkt::pktDecodeStatusNames[i], n);
  }
  s.Captured = pktCnt.load(std::memory_order_relaxed);
  return s;
}

Error Pcap::GetErr() const {
  if (cptr == nullptr) return Error("capture handle is not open");
  return Error(pcap_geterr(cptr));
}

void Pcap::Close() {
  std::lock_guard<std::mutex> lock(m);
  if (cptr == nullptr) return;
  pcap_close(cptr);
  cptr = nullptr;
}

}  // namespace qm::proto::pcap
