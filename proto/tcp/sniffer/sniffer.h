// One capture on one device or capture file: the capture loop, the table of
// client connections in least-recently-used order, connection events, and
// the hand-off of each segment to its connection's reassembly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "proto/pcap/pcap.h"
#include "proto/pcap/pkt/pkt.h"
#include "proto/pcap/stat/stat.h"
#include "proto/tcp/sniffer/conntable.h"
#include "proto/tcp/sniffer/devices/netdevice.h"
#include "proto/tcp/sniffer/reassembly/reassembly.h"
#include "proto/tcp/sniffer/stream/handler.h"
#include "proto/utils/u64dllist/u64dllist.h"
#include "runtime/chan.h"
#include "runtime/done.h"
#include "runtime/error.h"

namespace qm::proto::tcp::sniffer {

// Processing mode of a sniffer ("capture-mode").
enum CapSyncMode : uint8_t {
  CapSync = 0,   // "sync": every segment is reassembled on the capture task
  CapAsync = 1,  // "async": every connection gets its own processing task
  CapAuto = 2,   // "auto": a connection moves to its own task once data stays pending
};
// "sync", "async", "auto"; "" for another value.
std::string_view CapSyncModeName(CapSyncMode mode);
std::optional<CapSyncMode> ParseCapSyncMode(std::string_view name);

// Connection events.
enum ConnectionState : uint8_t {
  ConnOpenSyn = 1,
  ConnOpenNoSyn = 2,
  ConnOpenHint = 3,
  ConnCloseFin = 4,
  ConnCloseRst = 5,
  ConnCloseLru = 6,
  ConnCloseHint = 7,
  ConnCloseDecoder = 8,
  ConnEncrypted = 9,
};
using ConnectionStateChan = runtime::Chan<ConnectionState>;

// The sniffer's packet source.
class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  virtual int32_t Datalink() const = 0;
  virtual runtime::Result<TcpPacket> GetPacket() = 0;
  virtual runtime::Result<pcap::stat::Stat> GetStats() = 0;
  // The loops end with the source's read error, if a read failed.
  virtual runtime::Status LoopWithCallback(int count, pcap::Pcap::KeepCallback callback) = 0;
  virtual runtime::Status LoopWithCallbackAllocless(int count, pcap::Pcap::Callback callback) = 0;
  virtual runtime::Result<uint32_t> Setfilter(const std::string& text) = 0;
  // Run by a live loop whenever it has taken every frame ready (see
  // Pcap::SetPauseHook); sources that never pause ignore it.
  virtual void SetPauseHook(std::function<void()> /*hook*/) {}
};

// A packet source over a libpcap capture handle.
class LibpcapTcpPacketGenerator final : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::shared_ptr<pcap::Pcap> handle);
  void BreakLoop() override;
  void Close() override;
  int32_t Datalink() const override;
  // Repeats the one-packet read over read time-outs; the end-of-data error
  // at the end of the file or a break, the library's error for a failed read.
  runtime::Result<TcpPacket> GetPacket() override;
  runtime::Result<pcap::stat::Stat> GetStats() override;
  runtime::Status LoopWithCallback(int count, pcap::Pcap::KeepCallback callback) override;
  runtime::Status LoopWithCallbackAllocless(int count, pcap::Pcap::Callback callback) override;
  runtime::Result<uint32_t> Setfilter(const std::string& text) override;
  void SetPauseHook(std::function<void()> hook) override;

 private:
  std::shared_ptr<pcap::Pcap> handle_;
};

// Memory one tracked connection takes at the least: its slot in the idle
// list, its table entry, its reassembly record and a protocol handler
// (measured: about 860 bytes with the Redis handler before any command).
inline constexpr uint64_t kConnectionCost = 1024;

// Whether "max-conn" connections fit in `available` bytes of memory (0:
// unknown, taken as fitting); the refusal names both figures.
runtime::Status checkConnectionLimit(int64_t maxConn, uint64_t available);

// Smallest read time-out of a live handle, in milliseconds. On Linux it is
// the block time-out of libpcap's ring (TPACKET_V3): at each time-out the
// kernel hands over its current block (256 KiB of the ring's 8 MiB) however
// little it holds, so a short one leaves the ring a few hundred milliseconds
// of traffic at ordinary rates. 50 ms lets the blocks fill from about 5 MB/s
// of ring traffic on, and holds at least 1.6 s below that, while a frame
// still reaches the agent within about 50 ms, so its query event is counted
// in its own second nearly always.
inline constexpr int32_t minCaptureTimeout = 50;

// Folds an IPv6 address (packet byte order) into 48 bits.
uint64_t ipv6hash48(std::span<const uint8_t, 16> address);
// Connection keys: address value << 16 | port.
tcpConnectionKey keyOfAddr(const TCPAddr& a);
tcpConnectionKey keyOfSrc(const TcpPacket& p);
tcpConnectionKey keyOfDst(const TcpPacket& p);

class TcpConnectionSniffer final : public connectionOwner,
                                   public std::enable_shared_from_this<TcpConnectionSniffer> {
 public:
  // Constructors are NewTcpConnectionSniffer and NewTcpDumpSniffer; tests
  // make one over their own packet source (setup, or the public fields).
  explicit TcpConnectionSniffer(std::shared_ptr<TcpPacketGenerator> source);
  ~TcpConnectionSniffer() override;

  // Runs the capture until its loop ends ("max-conn" connections at most).
  // Every way out also ends every other registered capture. The run ended
  // by a fault or a failed read gives that error (it is also logged).
  runtime::Status Run(int maxConn);

  // This capture's statistics with ConnTracked; the end-of-data error when
  // the sniffer is not running.
  runtime::Result<pcap::stat::Stat> GetPacketStats();

  // Installs the capture filter of `dev`'s binds and prepares the empty
  // connection table.
  runtime::Status setup(const Netdevice& dev, int vlanLevel, int vlanId, uint32_t subsampling,
                        TcpConnectionHandlerFactory factory);

  // connectionOwner
  std::string ownerDevice() const override { return device; }
  void connStopped(tcpConnection& c) override;
  void connFaulted(tcpConnection& c) override;

  // Set by the driver between construction and Run.
  CapSyncMode syncMode = CapAuto;
  std::shared_ptr<ConnectionStateChan> ConnectionEvent;
  bool reportIncompletePayload = false;

  // Where each new connection's handler comes from; set before Run (setup
  // sets it too), cleared by Run's exit. These take the package lock, as
  // the capture does for each new connection.
  void SetHandlerFactory(TcpConnectionHandlerFactory factory);
  bool HasHandlerFactory() const;
  // The connections the table tracks now.
  size_t TrackedConnections() const;
  // Bytes of every segment this capture has taken so far (payload plus
  // headers, both directions): it grows with each segment, so a reader on
  // another task can tell whether traffic still comes.
  uint64_t BytesSeen() const {
    return requestBytes_.load(std::memory_order_relaxed) +
           responseBytes_.load(std::memory_order_relaxed);
  }

  std::shared_ptr<TcpPacketGenerator> handle;
  std::vector<TCPAddr> bindings;
  std::string device;
  bool supportIPv6 = false;

 private:
  bool processPacket(TcpPacket& p);
  // Hands a segment of a tracked connection to its reassembly, on this task
  // or the connection's own. A `closing` connection stays where it is.
  void dispatch(tcpConnection& conn, TcpPacket& p, bool isReq, bool closing);
  // Enters a new connection in the table and the count.
  void track(const std::shared_ptr<tcpConnection>& conn);
  // The count's side of a connection leaving the table.
  void uncount(tcpConnection& conn);
  // Removes the connections whose processing ended by a fault.
  void dropFaulted();
  // Sends `st` on ConnectionEvent when set; a closed queue drops it.
  void sendEvent(ConnectionState st);
  // Run's exit: closes every tracked connection, waits for the processing
  // tasks and releases the table.
  void closeAll();
  // setup's part: an empty table and the handlers' factory.
  void resetTable(TcpConnectionHandlerFactory factory);

  // The binds' keys, sorted: a server has few, and a search of a short
  // array costs less per frame than a hash table's division.
  std::vector<tcpConnectionKey> bindingMap;
  bool isBind(tcpConnectionKey k) const;

  // The table and the idle list belong to the capture task (Run and its
  // loop), so a frame takes no lock. Other tasks see the table through
  // tracked_ and reach it through the faulted_ mailbox.
  using ConnTable = KeyTable<std::shared_ptr<tcpConnection>>;
  ConnTable connections;
  std::optional<utils::u64dllist::List> idleConnByUsage;
  std::atomic<size_t> tracked_{0};
  // Connections whose processing task ended by a fault, for the capture
  // task to remove at its next frame; open while Run's loop runs.
  runtime::Mutex faultLock_;
  std::vector<std::shared_ptr<tcpConnection>> faulted_;
  bool faultsOpen_ = false;
  std::atomic<bool> faultsPending_{false};
  // This capture's bytes, written by the capture task alone.
  std::atomic<uint64_t> requestBytes_{0};
  std::atomic<uint64_t> responseBytes_{0};
  // Guarded by the package lock (sniffersLock in sniffer.cc), which also
  // guards the registry of running sniffers.
  TcpConnectionHandlerFactory handlerFactory;

  friend std::pair<uint64_t, uint64_t> GetGlobalStats();
};

// Request and reply bytes of all sniffers (payload plus headers).
std::pair<uint64_t, uint64_t> GetGlobalStats();

// Set to 1 by request and reply segments with payload; the watchdog swaps
// them back to 0.
inline std::atomic<uint64_t> requestSeen{0};
inline std::atomic<uint64_t> responseSeen{0};

// Breaks the capture loop of every registered sniffer.
void nukeAllSniffers();

// Opens a live capture: create, buffer size, snapshot length, promiscuous
// mode when asked, read time-out (at least minCaptureTimeout), activate.
runtime::Result<std::shared_ptr<pcap::Pcap>> customPcapOpenLive(std::string_view device,
                                                                int32_t bufLen, int32_t snapLen,
                                                                bool promisc, int32_t timeoutMs);

// A sniffer over a live device.
runtime::Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpConnectionSniffer(
    const Netdevice& dev, int32_t bufLen, int32_t snapLen, int32_t timeoutMs, int vlanLevel,
    int vlanId, uint32_t subsampling, TcpConnectionHandlerFactory factory, bool ipv6);

// A sniffer over a capture file, as the test device.
runtime::Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpDumpSniffer(
    const std::string& file, std::string_view binding, bool ipv6, int vlanLevel, int vlanId,
    uint32_t subsampling, TcpConnectionHandlerFactory factory);
// The same over a capture file handle the caller opened, so that it can
// read the handle's own counts (pcap::Pcap::Counts) once the run is over.
runtime::Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpDumpSniffer(
    std::shared_ptr<pcap::Pcap> opened, std::string_view binding, bool ipv6, int vlanLevel,
    int vlanId, uint32_t subsampling, TcpConnectionHandlerFactory factory);

// The capture filter keeps one client connection in 2^n for n up to this;
// a larger subsampling is applied as this one.
inline constexpr uint32_t kMaxSubsampling = 8;
constexpr uint32_t AppliedSubsampling(uint64_t subsampling) {
  return subsampling < kMaxSubsampling ? static_cast<uint32_t>(subsampling) : kMaxSubsampling;
}

// The capture filter text of `binds`; VLAN clauses only for Ethernet
// (`linkType` 1), else the DEBUG line naming `device`.
std::string captureFilter(const std::vector<TCPAddr>& binds, uint32_t subsampling, int vlanLevel,
                          int vlanId, int32_t linkType, std::string_view device);

}  // namespace qm::proto::tcp::sniffer
