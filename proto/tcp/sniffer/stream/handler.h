// The decoder's side of the reassembly: the per-connection handler, its
// factory and its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "proto/pcap/pkt/pkt.h"
#include "proto/tcp/sniffer/stream/reader.h"

namespace qm::common {
struct MetricAgentData;
}

namespace qm::proto::tcp::sniffer {

using pcap::pkt::PacketTime;

// A handler's answer about the data it was shown.
enum DecoderResponse : uint8_t {
  DecoderNeedMore = 0,  // incomplete: keep the buffered segments
  DecoderDone = 1,      // consumed: drop this direction's buffered segments
  DecoderStop = 2,      // stop decoding the connection: drop and ignore the rest
};

// One connection's protocol decoder. All calls of one handler come from one
// task at a time (the capture task or the connection's processing task).
// A reader argument is valid only during the call; nullptr means none.
class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;

  // Forget everything about the connection (it ended or restarted).
  virtual void OnClear() = 0;
  // A record of the sibling agent; never called by the capture side.
  virtual void OnConninfo(const common::MetricAgentData& record) = 0;
  // Request data is readable through `reader`, at the capture time of the
  // segment that caused the call. Without a reader the buffered request
  // data was discarded.
  virtual DecoderResponse OnRequest(PacketTime t, TcpReader* reader) = 0;
  // The previous exchange is over or lost: drop partial state.
  virtual void OnReset() = 0;
  // Reply data is readable; without a reader the reply data was discarded
  // or the reply ended.
  virtual DecoderResponse OnResponse(PacketTime t, TcpReader* reader) = 0;
  // `missing` request bytes right after the buffered ones (readable through
  // `reader`, or none are buffered: nullptr) will never come; the stream
  // goes on after them. True when the handler passes over them, knowing
  // they lie inside data of a length it knows (it has then consumed the
  // reader's bytes); false to have them given up with the buffered ones,
  // as the buffered data is given up (a call without a reader follows).
  virtual bool OnRequestGap(PacketTime t, TcpReader* reader, uint32_t missing) {
    (void)t;
    (void)reader;
    (void)missing;
    return false;
  }
};

// Makes the handler of one new connection.
using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

}  // namespace qm::proto::tcp::sniffer
