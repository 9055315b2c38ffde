#include "proto/tcp/sniffer/sniffer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <fstream>
#include <mutex>

#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/done.h"
#include "runtime/fault.h"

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

// The one lock of the package: the registry, every sniffer's table, idle
// list and factory, and the byte totals. Every segment takes it, so its
// waits count in the runtime's mutex profile.
runtime::Mutex sniffersLock;
std::unordered_map<std::string, registered>* sniffers = nullptr;  // made at first use
uint64_t requestBytesTotal = 0;
uint64_t responseBytesTotal = 0;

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

// Memory this process may still take, in bytes: what the host has
// available, lowered by an address-space limit.
uint64_t availableMemory() {
  uint64_t avail = 0;
  if (std::ifstream in("/proc/meminfo"); in) {
    std::string key;
    uint64_t kb = 0;
    std::string unit;
    while (in >> key >> kb >> unit) {
      if (key == "MemAvailable:") {
        avail = kb * 1024;
        break;
      }
    }
  }
  if (avail == 0) {
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) avail = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    avail = avail == 0 ? lim.rlim_cur : std::min<uint64_t>(avail, lim.rlim_cur);
  }
  return avail;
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
    if (auto st = checkConnectionLimit(maxConn, availableMemory()); !st) {
      runtime::Panic(st.error().Text());
    }
    utils::u64dllist::List usage = utils::u64dllist::List::New(static_cast<uint32_t>(maxConn));

    bindingMap.clear();
    for (const TCPAddr& b : bindings) bindingMap.insert(keyOfAddr(b));

    std::shared_ptr<TcpPacketGenerator> source;
    {
      std::lock_guard lk(sniffersLock);
      idleConnByUsage = std::move(usage);
      source = handle;
      registry()[device] = registered{self, source};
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
  std::vector<std::shared_ptr<tcpConnection>> open;
  {
    std::lock_guard lk(sniffersLock);
    handlerFactory = nullptr;
    open.reserve(connections.size());
    for (auto& [key, conn] : connections) open.push_back(conn);
  }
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
  std::unordered_map<tcpConnectionKey, std::shared_ptr<tcpConnection>> table;
  {
    std::lock_guard lk(sniffersLock);
    table.swap(connections);
    idleConnByUsage.reset();
  }
}

bool TcpConnectionSniffer::processPacket(TcpPacket& p) {
  const bool isReq = bindingMap.contains(keyOfDst(p));
  p.IsRequest = isReq;
  const tcpConnectionKey key = isReq ? keyOfSrc(p) : keyOfDst(p);
  const bool hasPayload = !p.Payload.empty();
  const bool syn = (p.Flags & kFlagSYN) != 0;

  // Declared before the lock, so a connection whose last reference goes
  // here is destroyed after the lock is released.
  std::shared_ptr<tcpConnection> conn;
  std::unique_lock lk(sniffersLock);
  (isReq ? requestBytesTotal : responseBytesTotal) += p.Payload.size() + p.HeaderLen;
  auto& usage = *idleConnByUsage;
  auto it = connections.find(key);

  if ((p.Flags & (kFlagFIN | kFlagRST)) != 0) {
    if (it == connections.end()) return false;
    conn = std::move(it->second);
    connections.erase(it);
    usage.Remove(conn->usageListNode);
    lk.unlock();
    // A FIN may carry its side's last data (a command sent with the close):
    // it is reassembled before the connection goes. Data on a RST is not
    // the stream's.
    if ((p.Flags & kFlagRST) == 0 && hasPayload) dispatch(conn, p, isReq, true);
    conn->close();
    sendEvent((p.Flags & kFlagFIN) != 0 ? ConnCloseFin : ConnCloseRst);
    return false;
  }

  if (it != connections.end()) {
    tcpConnection& c = *it->second;
    if (!hasPayload && !syn) {
      // A bare acknowledgement keeps a connection that awaits a reply fresh.
      if (c.lastOpWasARequest) usage.MoveToBack(c.usageListNode);
      return false;
    }
    usage.MoveToBack(c.usageListNode);
    conn = it->second;
    lk.unlock();
  } else {
    if (!syn && !(isReq && hasPayload)) return false;
    if (!handlerFactory) return false;  // the capture is ending
    if (usage.Full()) {
      const tcpConnectionKey evictedKey = usage.Remove(usage.firstIdx);
      std::shared_ptr<tcpConnection> evicted;
      if (auto ev = connections.find(evictedKey); ev != connections.end()) {
        evicted = std::move(ev->second);
        connections.erase(ev);
      } else {
        log::Println("disposeConnection failed for key", evictedKey);
      }
      lk.unlock();
      if (evicted) {
        evicted->close();
        evicted.reset();
        sendEvent(ConnCloseLru);
      }
      lk.lock();
      if (!handlerFactory) return false;
    }
    std::unique_ptr<TcpConnectionHandler> h = handlerFactory();
    if (!h) return false;
    conn = std::make_shared<tcpConnection>(key, std::move(h));
    conn->usageListNode = usage.PushBack(key);
    connections.emplace(key, conn);
    lk.unlock();
    if (syncMode == CapAsync) conn->setAsyncMode(shared_from_this());
    const bool openingSyn = isReq && syn && (p.Flags & kFlagACK) == 0 && !hasPayload;
    sendEvent(openingSyn ? ConnOpenSyn : ConnOpenNoSyn);
  }

  dispatch(conn, p, isReq, false);
  return false;
}

void TcpConnectionSniffer::dispatch(const std::shared_ptr<tcpConnection>& conn, TcpPacket& p,
                                    bool isReq, bool closing) {
  if (!p.Payload.empty()) {
    conn->lastOpWasARequest = isReq;
    (isReq ? requestSeen : responseSeen).store(1);
  }

  switch (conn->syncStatus.load()) {
    case connSync: {
      const tcpConnection::pushResult r = conn->pushPacket(p);
      if (r.stop) {
        conn->stopSync();
        sendEvent(ConnEncrypted);
      } else if (r.pending && syncMode == CapAuto && !closing) {
        conn->setAsyncMode(shared_from_this());
      }
      break;
    }
    case connAsync:
      // Waits while the task's queue is full; a finished task drops it.
      (void)conn->enqueue(p);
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
  if (st) st->ConnTracked = static_cast<uint32_t>(connections.size());
  return st;
}

void TcpConnectionSniffer::connStopped(tcpConnection&) { sendEvent(ConnEncrypted); }

void TcpConnectionSniffer::connFaulted(tcpConnection& c) {
  std::shared_ptr<tcpConnection> gone;
  std::lock_guard lk(sniffersLock);
  auto it = connections.find(c.key);
  // Only this very connection: a newer one under the same key stays.
  if (it == connections.end() || it->second.get() != &c) return;
  gone = std::move(it->second);
  connections.erase(it);
  if (idleConnByUsage) idleConnByUsage->Remove(c.usageListNode);
}

std::pair<uint64_t, uint64_t> GetGlobalStats() {
  std::lock_guard lk(sniffersLock);
  return {requestBytesTotal, responseBytesTotal};
}

void TcpConnectionSniffer::SetHandlerFactory(TcpConnectionHandlerFactory factory) {
  std::lock_guard lk(sniffersLock);
  handlerFactory = std::move(factory);
}

void TcpConnectionSniffer::resetTable(TcpConnectionHandlerFactory factory) {
  std::unordered_map<tcpConnectionKey, std::shared_ptr<tcpConnection>> old;
  std::lock_guard lk(sniffersLock);
  old.swap(connections);  // released after the lock, as Run's exit does
  handlerFactory = std::move(factory);
}

bool TcpConnectionSniffer::HasHandlerFactory() const {
  std::lock_guard lk(sniffersLock);
  return static_cast<bool>(handlerFactory);
}

size_t TcpConnectionSniffer::TrackedConnections() const {
  std::lock_guard lk(sniffersLock);
  return connections.size();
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
