#include "proto/tcp/sniffer/sniffer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <mutex>

#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/done.h"
#include "runtime/fault.h"
#include "sys/mem/mem.h"

namespace qm::proto::tcp::sniffer {

namespace {

using pcap::pkt::kFlagACK;
using pcap::pkt::kFlagFIN;
using pcap::pkt::kFlagRST;
using pcap::pkt::kFlagSYN;

constexpr runtime::Duration kAsyncWaitBound = std::chrono::seconds(5);

// A running sniffer and its packet source. The registry keeps both alive, so
// a break from another task never reaches a released source.
struct registered {
  std::shared_ptr<TcpConnectionSniffer> sniffer;
  std::shared_ptr<TcpPacketGenerator> handle;
};

// The lock of the package: the registry, the running captures' byte
// counters, every sniffer's handler factory. A frame takes it only when it
// opens a connection.
runtime::Mutex sniffersLock;
std::unordered_map<std::string, registered>* sniffers = nullptr;  // made at first use
// Captures whose loop runs (their bytes count in the totals), and the bytes
// of those that ended.
std::vector<const TcpConnectionSniffer*>* counting = nullptr;  // made at first use
uint64_t requestBytesEnded = 0;
uint64_t responseBytesEnded = 0;

std::vector<const TcpConnectionSniffer*>& countingCaptures() {
  if (counting == nullptr) counting = new std::vector<const TcpConnectionSniffer*>();
  return *counting;
}

// Adds to a counter that only the calling task writes: no atomic
// read-modify-write per frame.
void addOwn(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Sets a flag that the watchdog clears; written only when it changes.
void raise(std::atomic<uint64_t>& flag) {
  if (flag.load(std::memory_order_relaxed) == 0) flag.store(1, std::memory_order_relaxed);
}

std::unordered_map<std::string, registered>& registry() {
  if (sniffers == nullptr) sniffers = new std::unordered_map<std::string, registered>();
  return *sniffers;
}

uint64_t addressKey(uint64_t addressValue, uint16_t port) { return addressValue << 16 | port; }

uint64_t packetAddressValue(bool v4, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  if (v4) return w0;
  return ipv6hash48(pcap::pkt::AddressBytes(w0, w1, w2, w3));
}

// Faults and other exceptions as the exit line shows them; gives the
// fault's text.
std::string logExitFault(const std::string& device, std::exception_ptr e) {
  auto [what, stack] = runtime::ReportFault(e);
  log::Warnln("TCP sniffer exiting with panic:", device, what, stack);
  return what;
}

}  // namespace

std::string_view CapSyncModeName(CapSyncMode mode) {
  switch (mode) {
    case CapSync:
      return "sync";
    case CapAsync:
      return "async";
    case CapAuto:
      return "auto";
  }
  return "";
}

std::optional<CapSyncMode> ParseCapSyncMode(std::string_view name) {
  for (CapSyncMode m : {CapSync, CapAsync, CapAuto}) {
    if (CapSyncModeName(m) == name) return m;
  }
  return std::nullopt;
}

// --- LibpcapTcpPacketGenerator ---

LibpcapTcpPacketGenerator::LibpcapTcpPacketGenerator(std::shared_ptr<pcap::Pcap> handle)
    : handle_(std::move(handle)) {}

void LibpcapTcpPacketGenerator::BreakLoop() { handle_->BreakLoop(); }

void LibpcapTcpPacketGenerator::Close() { handle_->Close(); }

int32_t LibpcapTcpPacketGenerator::Datalink() const { return handle_->Datalink(); }

runtime::Result<TcpPacket> LibpcapTcpPacketGenerator::GetPacket() {
  for (;;) {
    auto [packet, rc] = handle_->NextEx2();
    if (rc == 1 && packet) return std::move(*packet);
    // 0: the read timed out (or the frame did not decode); read again.
    if (rc == PCAP_ERROR) return runtime::Fail(handle_->GetErr());
    if (rc != 0) return runtime::Fail(runtime::ErrEOF());
  }
}

runtime::Result<pcap::stat::Stat> LibpcapTcpPacketGenerator::GetStats() {
  return handle_->Getstats();
}

runtime::Status LibpcapTcpPacketGenerator::LoopWithCallback(int count,
                                                            pcap::Pcap::KeepCallback callback) {
  return handle_->LoopWithCallback(count, std::move(callback));
}

runtime::Status LibpcapTcpPacketGenerator::LoopWithCallbackAllocless(
    int count, pcap::Pcap::Callback callback) {
  return handle_->LoopWithCallbackAllocless(count, std::move(callback));
}

runtime::Result<uint32_t> LibpcapTcpPacketGenerator::Setfilter(const std::string& text) {
  return handle_->Setfilter(text);
}

void LibpcapTcpPacketGenerator::SetPauseHook(std::function<void()> hook) {
  handle_->SetPauseHook(std::move(hook));
}

// --- keys ---

uint64_t ipv6hash48(std::span<const uint8_t, 16> b) {
  auto byte = [](unsigned v) { return static_cast<uint64_t>(v & 0xff); };
  return byte(b[0] ^ b[6] ^ b[10]) << 40 | byte(b[1] ^ b[7] ^ b[11]) << 32 |
         byte(b[2] ^ b[8] ^ b[12]) << 24 | byte(b[3] ^ b[9] ^ b[13]) << 16 |
         byte(b[4] ^ static_cast<uint8_t>(b[6] + b[7]) ^ b[14]) << 8 |
         byte(b[5] ^ static_cast<uint8_t>(b[8] + b[9]) ^ b[15]);
}

tcpConnectionKey keyOfAddr(const TCPAddr& a) {
  const auto port = static_cast<uint16_t>(a.Port);
  std::span<const uint8_t> b = a.Addr.Bytes();
  if (b.size() == 4) {
    const uint32_t word = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                          static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    return addressKey(word, port);
  }
  if (b.size() == 16) return addressKey(ipv6hash48(b.first<16>()), port);
  return addressKey(0, port);  // no address: only the port
}

tcpConnectionKey keyOfSrc(const TcpPacket& p) {
  return addressKey(packetAddressValue(p.IsIPv4, p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3),
                    p.Source);
}

tcpConnectionKey keyOfDst(const TcpPacket& p) {
  return addressKey(packetAddressValue(p.IsIPv4, p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3),
                    p.Dest);
}

// --- TcpConnectionSniffer ---

TcpConnectionSniffer::TcpConnectionSniffer(std::shared_ptr<TcpPacketGenerator> source)
    : handle(std::move(source)) {}

TcpConnectionSniffer::~TcpConnectionSniffer() = default;

void TcpConnectionSniffer::sendEvent(ConnectionState st) {
  // A closed queue (the driver's stop) discards the event.
  if (ConnectionEvent) (void)ConnectionEvent->Send(st);
}

runtime::Status checkConnectionLimit(int64_t maxConn, uint64_t available) {
  const uint64_t need = static_cast<uint64_t>(maxConn) * kConnectionCost;
  if (available == 0 || need <= available) return {};
  constexpr uint64_t kMB = 1 << 20;
  return runtime::Fail(runtime::Errorf(
      "max-conn %d is too large: %d connections need %d MB, more than the %d MB of memory "
      "available",
      maxConn, maxConn, need / kMB, available / kMB));
}

runtime::Status TcpConnectionSniffer::Run(int maxConn) {
  std::shared_ptr<TcpConnectionSniffer> self = weak_from_this().lock();
  bool registeredHere = false;
  std::optional<runtime::Error> failure;
  try {
    // Checked before the conversion to the list's unsigned capacity, so a
    // negative limit never becomes a huge list.
    if (maxConn < 1) runtime::Panic("invalid list capacity");
    if (!self) runtime::Panic("TcpConnectionSniffer must be owned by a shared_ptr");
    // A limit the host cannot hold is refused before any of it is taken.
    if (auto st = checkConnectionLimit(maxConn, sys::mem::Available().bytes); !st) {
      runtime::Panic(st.error().Text());
    }
    utils::u64dllist::List usage = utils::u64dllist::List::New(static_cast<uint32_t>(maxConn));

    bindingMap.clear();
    for (const TCPAddr& b : bindings) bindingMap.push_back(keyOfAddr(b));
    std::sort(bindingMap.begin(), bindingMap.end());

    idleConnByUsage = std::move(usage);
    {
      std::lock_guard lk(faultLock_);
      faultsOpen_ = true;
    }
    std::shared_ptr<TcpPacketGenerator> source;
    {
      std::lock_guard lk(sniffersLock);
      source = handle;
      registry()[device] = registered{self, source};
      countingCaptures().push_back(this);
      registeredHere = true;
    }
    if (source) {
      runtime::Status st =
          source->LoopWithCallbackAllocless(0, [this](TcpPacket& p) { return processPacket(p); });
      if (!st) {
        log::Warnf("[%s] TCP sniffer: capture read failed: %s", device, st.error().Text());
        failure = st.error();
      }
    }
  } catch (...) {
    failure = runtime::Error(logExitFault(device, std::current_exception()));
  }

  // The connections of a capture that ended by a fault are closed as well,
  // so none of their processing tasks is left behind.
  if (registeredHere) {
    try {
      closeAll();
    } catch (...) {
      std::string why = logExitFault(device, std::current_exception());
      if (!failure) failure = runtime::Error(std::move(why));
    }
  }

  std::shared_ptr<TcpPacketGenerator> released;
  {
    std::lock_guard lk(sniffersLock);
    auto& reg = registry();
    // Only this sniffer's own entry: a newer sniffer of the same name stays.
    if (auto it = reg.find(device); it != reg.end() && it->second.sniffer.get() == this) {
      reg.erase(it);
    }
    if (registeredHere) {
      std::erase(countingCaptures(), this);
      requestBytesEnded += requestBytes_.load(std::memory_order_relaxed);
      responseBytesEnded += responseBytes_.load(std::memory_order_relaxed);
    }
    // Deregistered first, so no break of another task meets the closing.
    released = std::move(handle);
    if (released) released->Close();
  }
  try {
    nukeAllSniffers();
  } catch (...) {
  }
  if (failure) return runtime::Fail(*failure);
  return {};
}

void TcpConnectionSniffer::closeAll() {
  // Faults from now on only uncount their connection; the table goes below.
  {
    std::lock_guard lk(faultLock_);
    faultsOpen_ = false;
  }
  dropFaulted();
  std::vector<std::shared_ptr<tcpConnection>> open;
  {
    std::lock_guard lk(sniffersLock);
    handlerFactory = nullptr;
  }
  open.reserve(connections.size());
  connections.forEach(
      [&](tcpConnectionKey, std::shared_ptr<tcpConnection>& c) { open.push_back(c); });
  for (auto& conn : open) conn->close();
  open.clear();

  runtime::Clock& clock = runtime::GetClock();
  (void)AsyncIdle().WaitUntil(clock.Steady() + kAsyncWaitBound, clock);
  const int32_t still = activeAsyncConns.load();
  if (still > 0) {
    log::Warnf("[%s] TCP sniffer: exiting with %d async conns still active", device, still);
  } else {
    log::Debugf("[%s] TCP sniffer: exiting", device);
  }

  // Released outside the lock: a connection's last reference takes its
  // handler with it.
  ConnTable table;
  table.swap(connections);
  idleConnByUsage.reset();
  table.forEach([&](tcpConnectionKey, std::shared_ptr<tcpConnection>& c) { uncount(*c); });
}

void TcpConnectionSniffer::track(const std::shared_ptr<tcpConnection>& conn) {
  conn->usageListNode = idleConnByUsage->PushBack(conn->key);
  connections.insert(conn->key, conn);
  conn->inTable.store(true, std::memory_order_relaxed);
  tracked_.fetch_add(1, std::memory_order_relaxed);
}

void TcpConnectionSniffer::uncount(tcpConnection& conn) {
  if (conn.inTable.exchange(false)) tracked_.fetch_sub(1, std::memory_order_relaxed);
}

void TcpConnectionSniffer::dropFaulted() {
  std::vector<std::shared_ptr<tcpConnection>> gone;
  {
    std::lock_guard lk(faultLock_);
    gone.swap(faulted_);
    faultsPending_.store(false, std::memory_order_relaxed);
  }
  for (const auto& c : gone) {
    const std::shared_ptr<tcpConnection>* entry = connections.find(c->key);
    // Only this very connection: a newer one under the same key stays.
    if (entry == nullptr || *entry != c) continue;
    connections.take(c->key);
    if (idleConnByUsage) idleConnByUsage->Remove(c->usageListNode);
    // Its worker may still hold segments of it: the close queued behind
    // them keeps it alive until they are passed over.
    c->close();
  }
}

[[gnu::always_inline]] inline bool TcpConnectionSniffer::isBind(tcpConnectionKey k) const {
  // Most servers listen on one address.
  if (bindingMap.size() == 1) return bindingMap.front() == k;
  if (bindingMap.size() <= 8)
    return std::find(bindingMap.begin(), bindingMap.end(), k) != bindingMap.end();
  return std::binary_search(bindingMap.begin(), bindingMap.end(), k);
}

bool TcpConnectionSniffer::processPacket(TcpPacket& p) {
  if (faultsPending_.load(std::memory_order_acquire)) dropFaulted();
  const bool isReq = isBind(keyOfDst(p));
  p.IsRequest = isReq;
  const tcpConnectionKey key = isReq ? keyOfSrc(p) : keyOfDst(p);
  const bool hasPayload = !p.Payload.empty();
  const bool syn = (p.Flags & kFlagSYN) != 0;

  addOwn(isReq ? requestBytes_ : responseBytes_, p.Payload.size() + p.HeaderLen);
  auto& usage = *idleConnByUsage;
  std::shared_ptr<tcpConnection>* entry = connections.find(key);

  if ((p.Flags & (kFlagFIN | kFlagRST)) != 0) {
    if (entry == nullptr) return false;
    std::shared_ptr<tcpConnection> conn = connections.take(key);
    usage.Remove(conn->usageListNode);
    uncount(*conn);
    // A FIN may carry its side's last data (a command sent with the close):
    // it is reassembled before the connection goes. Data on a RST is not
    // the stream's.
    if ((p.Flags & kFlagRST) == 0 && hasPayload) dispatch(*conn, p, isReq, true);
    conn->close();
    sendEvent((p.Flags & kFlagFIN) != 0 ? ConnCloseFin : ConnCloseRst);
    return false;
  }

  if (entry != nullptr) {
    // The table keeps the connection alive through the call: only this
    // task removes entries.
    tcpConnection& c = **entry;
    if (!hasPayload && !syn) {
      // A bare acknowledgement keeps a connection that awaits a reply fresh.
      if (c.lastOpWasARequest) usage.MoveToBack(c.usageListNode);
      return false;
    }
    usage.MoveToBack(c.usageListNode);
    dispatch(c, p, isReq, false);
    return false;
  }

  if (!syn && !(isReq && hasPayload)) return false;
  if (!HasHandlerFactory()) return false;  // the capture is ending
  if (usage.Full()) {
    const tcpConnectionKey evictedKey = usage.Remove(usage.firstIdx);
    if (std::shared_ptr<tcpConnection> evicted = connections.take(evictedKey)) {
      uncount(*evicted);
      evicted->close();
      evicted.reset();
      sendEvent(ConnCloseLru);
    } else {
      log::Println("disposeConnection failed for key", evictedKey);
    }
  }
  std::unique_ptr<TcpConnectionHandler> h;
  {
    std::lock_guard lk(sniffersLock);
    if (!handlerFactory) return false;
    h = handlerFactory();
  }
  if (!h) return false;
  auto conn = std::make_shared<tcpConnection>(key, std::move(h));
  track(conn);
  if (syncMode == CapAsync) conn->setAsyncMode(shared_from_this());
  const bool openingSyn = isReq && syn && (p.Flags & kFlagACK) == 0 && !hasPayload;
  sendEvent(openingSyn ? ConnOpenSyn : ConnOpenNoSyn);
  dispatch(*conn, p, isReq, false);
  return false;
}

// Inline into processPacket: it runs for nearly every frame.
[[gnu::always_inline]] inline void TcpConnectionSniffer::dispatch(tcpConnection& conn, TcpPacket& p,
                                                                  bool isReq, bool closing) {
  if (!p.Payload.empty()) {
    conn.lastOpWasARequest = isReq;
    raise(isReq ? requestSeen : responseSeen);
  }

  switch (conn.syncStatus.load()) {
    case connSync: {
      const tcpConnection::pushResult r = conn.pushPacket(p);
      if (r.stop) {
        conn.stopSync();
        sendEvent(ConnEncrypted);
      } else if (r.pending && syncMode == CapAuto && !closing) {
        conn.setAsyncMode(shared_from_this());
      }
      break;
    }
    case connAsync:
      // Waits while the task's queue is full; a finished task drops it.
      (void)conn.enqueue(p);
      break;
    default:
      break;  // stopped or closing: dropped
  }
}

runtime::Result<pcap::stat::Stat> TcpConnectionSniffer::GetPacketStats() {
  std::lock_guard lk(sniffersLock);
  auto& reg = registry();
  auto it = reg.find(device);
  if (it == reg.end() || it->second.sniffer.get() != this || !handle) {
    return runtime::Fail(runtime::ErrEOF());
  }
  auto st = handle->GetStats();
  if (st) st->ConnTracked = static_cast<uint32_t>(tracked_.load(std::memory_order_relaxed));
  return st;
}

void TcpConnectionSniffer::connStopped(tcpConnection&) { sendEvent(ConnEncrypted); }

void TcpConnectionSniffer::connFaulted(tcpConnection& c) {
  // Uncounted at once; the capture task removes the entry at its next frame
  // (or its exit), so no frame of a later connection meets this one.
  if (!c.inTable.exchange(false)) return;  // removed already
  tracked_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lk(faultLock_);
  if (!faultsOpen_) return;
  faulted_.push_back(c.shared_from_this());
  faultsPending_.store(true, std::memory_order_release);
}

std::pair<uint64_t, uint64_t> GetGlobalStats() {
  std::lock_guard lk(sniffersLock);
  std::pair<uint64_t, uint64_t> t{requestBytesEnded, responseBytesEnded};
  for (const TcpConnectionSniffer* s : countingCaptures()) {
    t.first += s->requestBytes_.load(std::memory_order_relaxed);
    t.second += s->responseBytes_.load(std::memory_order_relaxed);
  }
  return t;
}

void TcpConnectionSniffer::SetHandlerFactory(TcpConnectionHandlerFactory factory) {
  std::lock_guard lk(sniffersLock);
  handlerFactory = std::move(factory);
}

void TcpConnectionSniffer::resetTable(TcpConnectionHandlerFactory factory) {
  // Before Run: the table is not yet the capture task's.
  ConnTable old;
  old.swap(connections);
  old.forEach([&](tcpConnectionKey, std::shared_ptr<tcpConnection>& c) { uncount(*c); });
  std::lock_guard lk(sniffersLock);
  handlerFactory = std::move(factory);
}

bool TcpConnectionSniffer::HasHandlerFactory() const {
  std::lock_guard lk(sniffersLock);
  return static_cast<bool>(handlerFactory);
}

size_t TcpConnectionSniffer::TrackedConnections() const {
  return tracked_.load(std::memory_order_relaxed);
}

void nukeAllSniffers() {
  try {
    std::lock_guard lk(sniffersLock);
    for (auto& [name, entry] : registry()) {
      try {
        if (entry.handle) entry.handle->BreakLoop();
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

}  // namespace qm::proto::tcp::sniffer
