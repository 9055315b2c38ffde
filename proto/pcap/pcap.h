// The one binding to libpcap: a capture handle on a device or a capture
// file, which decodes every frame into one reused TcpPacket before the
// caller's callback sees it and counts frames and decode failures.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/pcap/pkt/pkt.h"
#include "proto/pcap/stat/stat.h"
#include "runtime/error.h"
#include "runtime/fault.h"

namespace qm::proto::pcap {

using pkt::TcpPacket;

// The device name handed to libpcap. Linux names need no prefix, so it is
// the name as given.
std::string DeviceName(std::string_view name);

// Text of a refused setting or activation: the library's description of
// `code` and "(errnum=%d)".
runtime::Error SettingError(int code);

// The cause of a refusal to open a capture whose frames would not decode.
const runtime::Error& ErrLinkTypeUnsupported();

// One capture handle. Made by Create or OpenOffline and always owned by a
// shared_ptr, so that a task breaking its loop keeps it alive.
class Pcap : public std::enable_shared_from_this<Pcap> {
  struct Token {};

 public:
  // Loop callback; true asks the loop to stop after this frame.
  using Callback = std::function<bool(TcpPacket&)>;
  // Callback of the allocating loop: the packet owns its payload.
  using KeepCallback = std::function<bool(TcpPacket)>;

  explicit Pcap(Token) {}
  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  // A live handle on `device` (not yet activated).
  static runtime::Result<std::shared_ptr<Pcap>> Create(std::string_view device);
  // A handle reading the capture file `file`. A file (and, in Activate, a
  // device) of a link type the decoder does not read is refused.
  static runtime::Result<std::shared_ptr<Pcap>> OpenOffline(const std::string& file);

  runtime::Status SetBufferSize(int32_t bytes);
  runtime::Status SetSnaplen(int32_t bytes);
  runtime::Status SetPromisc(int32_t on);
  runtime::Status SetTimeout(int32_t milliseconds);
  runtime::Status Activate();

  // The library's link type.
  int32_t Datalink() const;
  // Compiles (optimised, unknown netmask) and installs `text`; gives the
  // program's instruction count.
  runtime::Result<uint32_t> Setfilter(const std::string& text);

  // Runs the library's capture loop on the calling thread until `count`
  // frames (0: no limit) were seen, the loop is broken, the file ends or the
  // library fails. Every frame is decoded into Packet; frames that decode
  // are passed to `callback`, which must not keep the reference (Clone it).
  // An exception from the callback stops the loop and is rethrown here,
  // after the library's loop has returned. A read the library failed (a
  // corrupt file record, a device error) ends the loop with its error text;
  // the end of the file and a break are not errors.
  runtime::Status LoopWithCallbackAllocless(int count, Callback callback);
  // The same loop, each decoded frame a new packet that owns its payload;
  // frames that do not decode are counted under "unknown".
  runtime::Status LoopWithCallback(int count, KeepCallback callback);
  // Called on the loop's thread each time a live loop without a frame limit
  // has taken every frame the ring held, before it waits for more: the
  // moment to hand on what those frames produced. Set before the loop runs.
  void SetPauseHook(std::function<void()> hook) { pauseHook_ = std::move(hook); }
  // One frame by the library's one-packet read: the packet (owning its
  // payload) and the library's result (1 packet, 0 time-out, -1 error,
  // -2 end of file). A frame that does not decode gives result 0 and is
  // counted under "unknown".
  std::pair<std::optional<TcpPacket>, int> NextEx2();

  // Asks a running loop to stop; from any thread, the callback included,
  // at once and without waiting for the loop. Does nothing once the handle
  // is closed.
  void BreakLoop();
  runtime::Result<stat::Stat> Getstats();
  // The handle's own counts (Captured and DecodeErr; the library's three
  // stay 0). Any handle has them, a capture file's too, and they outlive
  // Close.
  stat::Stat Counts() const;
  // The library's current error text.
  runtime::Error GetErr() const;
  // Closes the library handle; later calls do nothing.
  void Close();

  // Recorded for inspection only.
  std::string FileName;
  std::string Device;
  std::vector<std::string> Filters;
  TcpPacket Packet;  // the record every frame is decoded into
  int32_t Snaplen = 0;
  int32_t Promisc = 0;
  int32_t Timeout = 0;

 private:
  // The C-callable entries the library's loop calls; the user argument is
  // the handle.
  static void Entry(u_char* user, const pcap_pkthdr* h, const u_char* bytes);
  static void EntryKeep(u_char* user, const pcap_pkthdr* h, const u_char* bytes);
  void OnFrame(const pcap_pkthdr& h, const u_char* bytes);
  void OnFrameKeep(const pcap_pkthdr& h, const u_char* bytes);
  runtime::Status RunLoop(int count, pcap_handler entry);
  // One library setting; on success `recorded` takes the value.
  runtime::Status Apply(int (*set)(::pcap_t*, int), int32_t value, int32_t& recorded);
  void BreakNow();
  void CountErr(pkt::PktDecodeStatus st);
  void countFrame();

  Callback loopCallback;
  KeepCallback keepCallback_;
  std::function<void()> pauseHook_;
  ::pcap_t* cptr = nullptr;
  mutable std::mutex m;
  int32_t datalinkType = -1;
  std::atomic<uint32_t> pktCnt{0};
  std::array<std::atomic<uint32_t>, pkt::kPktDecodeStatusCount> pktErr{};
  // Set while a loop runs: the trap of its callback faults.
  runtime::FaultTrap* trap_ = nullptr;
};

}  // namespace qm::proto::pcap
