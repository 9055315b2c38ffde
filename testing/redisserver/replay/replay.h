// Runs the real sniffer and Redis handler over a capture file or a live
// device and tallies what comes out: frames, drops, connection events and
// query events, consumed from the query-event queue the way the agent's
// consumers take them (batch drains of one shared record per event).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/digest/redis/digest.h"
#include "core/digest/redis/table.h"
#include "proto/pcap/pcap.h"
#include "proto/pcap/stat/stat.h"
#include "proto/redis/conn.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/chan.h"
#include "runtime/done.h"
#include "runtime/duration.h"
#include "runtime/error.h"
#include "runtime/task.h"
#include "testing/redisserver/redisserver.h"

namespace qm::testing::redisserver::replay {

using proto::tcp::sniffer::CapSyncMode;

struct Options {
  std::string file;                        // a capture file; or else
  std::string device;                      // a live device ("lo")
  std::string binding = "127.0.0.1:6379";  // the server's binds, as the agent's option
  // "auto" (on when a bind is IPv6), "true" or "false", as the agent's
  // "support-ipv6".
  std::string supportIPv6 = "auto";
  CapSyncMode mode = proto::tcp::sniffer::CapAuto;
  std::optional<core::digest::redis::DigestFlags> digestMode;  // empty: leave as is
  int maxConn = 8000;
  int32_t bufLen = 64 << 20;  // live capture buffer
  int32_t snapLen = 65552;
  // Off: events are counted per query without their durations, so a long
  // run's own memory stays flat (memory benchmarks); the spreads are 0.
  bool keepDurations = true;
};

struct QueryStats {
  uint64_t id = 0;
  std::string verb;
  std::string digest;
  std::string text;  // of the first event
  uint64_t count = 0;
  std::vector<int64_t> durationsNs;  // of every event, unless not kept
};

struct Summary {
  uint64_t frames = 0;                           // handed to the decoder
  std::map<std::string, uint64_t> decodeErrors;  // by status name
  uint64_t dropped = 0;                          // library and interface drops
  bool statsKnown = false;                       // frames and drops were read
  uint64_t opened = 0;
  uint64_t closed = 0;
  uint64_t encrypted = 0;
  uint64_t events = 0;
  double seconds = 0;  // the capture loop's run time
  std::string fault;   // why the capture's run ended by a fault or a failed read; empty if not
  std::map<std::string, uint64_t> verbs;
  std::unordered_map<uint64_t, QueryStats> queries;
};

// Nearest-rank percentile (0 < p <= 100) of ascending `sorted`; 0 when empty.
int64_t Percentile(const std::vector<int64_t>& sorted, double p);

// The summary as one JSON object (queries most frequent first).
nlohmann::ordered_json ToJson(const Summary& s);

// The text of `j`. Command texts are wire bytes, not text: bytes that are
// not valid UTF-8 become U+FFFD instead of failing the whole output.
std::string DumpJson(const nlohmann::ordered_json& j);

// A human table: per verb the events beside `server` calls (when given),
// then the `top` most frequent digests.
std::string Table(const Summary& s, const CommandCalls* server, size_t top);

// The agent's IPv6 switch for `binding`: "true" and "false" as they say,
// "auto" on when some bind is IPv6. Also gives the normalised binds; an
// error for a bind list the agent would refuse.
struct Binds {
  std::string binds;  // normalised, joined with ","
  bool ipv6 = false;
};
runtime::Result<Binds> ResolveBinds(std::string_view binding, std::string_view supportIPv6);

class Replay {
 public:
  // Builds the sniffer (the capture is live once this returns) and starts
  // the capture loop and both consumers.
  static runtime::Result<std::unique_ptr<Replay>> Start(const Options& opts);
  ~Replay();
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  // Counts so far.
  uint64_t Events() const { return events_.load(); }
  uint64_t Opened() const { return opened_.load(); }
  uint64_t Closed() const { return closed_.load(); }
  // Bytes of the segments the sniffer has taken (headers included).
  uint64_t BytesSeen() const;
  // Closed when the capture loop has ended.
  const runtime::Done& Finished() const { return finished_; }

  // Breaks the capture loop.
  void Stop();
  // Breaks it once no segment has arrived for `quiet` (at most `bound`
  // after the call), so what the kernel still holds is read first.
  void StopWhenQuiet(runtime::Duration quiet, runtime::Duration bound);
  // Waits for the loop's end, closes the queues and drains them. Once.
  Summary Wait();

 private:
  class KeepStats;
  Replay() = default;
  void OnEvent(const proto::query::QueryEvent& e);

  Options opts_;
  std::shared_ptr<proto::tcp::sniffer::TcpConnectionSniffer> sniffer_;
  std::shared_ptr<KeepStats> source_;
  std::shared_ptr<proto::pcap::Pcap> file_;  // the capture file's handle
  std::shared_ptr<proto::redis::QueryEventChan> queryEvents_;
  std::shared_ptr<proto::tcp::sniffer::ConnectionStateChan> connEvents_;
  runtime::Task runTask_, eventTask_, connTask_;
  runtime::Done finished_;
  runtime::SteadyTime began_{}, ended_{};
  bool waited_ = false;

  std::atomic<uint64_t> events_{0}, opened_{0}, closed_{0}, encrypted_{0};
  std::string fault_;  // written by the run task before finished_ closes
  // Owned by the event consumer until it ends.
  std::unordered_map<std::string, uint64_t, core::digest::redis::TextHash, std::equal_to<>> verbs_;
  std::unordered_map<uint64_t, QueryStats> queries_;
};

}  // namespace qm::testing::redisserver::replay
