// Per-connection stream reassembly for a request-reply protocol watched
// from outside.
//
// A request is handed to the handler as soon as its first segment arrives;
// a reply counts only when it acknowledges exactly the request bytes seen;
// a change of direction closes the previous exchange. Data that stays
// buffered is flushed later: at the next turn, when a buffer reaches its
// limit, when the connection ends, or after a growing wait on the
// connection's processing worker.
//
// Sequence numbers are ordered with serial-number arithmetic (RFC 1982), so
// a connection whose numbers cross 2^32 keeps its order.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/pcap/pkt/pkt.h"
#include "proto/tcp/sniffer/stream/handler.h"
#include "proto/tcp/sniffer/stream/reader.h"
#include "runtime/chan.h"
#include "runtime/done.h"
#include "runtime/duration.h"

namespace qm::proto::tcp::sniffer {

// The client's endpoint: address value << 16 | port.
using tcpConnectionKey = uint64_t;

// Processing status of a connection, read and written atomically.
enum connStatus : uint32_t {
  connSync = 0,          // processed on the capture task
  connSyncStopped = 1,   // the handler stopped decoding while synchronous
  connAsync = 2,         // processed by the connection's processing worker
  connAsyncStopped = 3,  // the handler stopped decoding while asynchronous
  connClosing = 4,       // close asked; the task drains its queue and finishes
  connClosed = 5,        // handler and buffers released
};

// Answer of sendPartialPayload.
enum partialSendStatus : uint8_t {
  partialSendFail = 0,     // no progress, data kept
  partialSendSent = 1,     // progress, data remains
  partialSendCleared = 2,  // the buffer is empty
};

// Segments one buffer may hold ("stream-length-limit"); 0 means no limit,
// a negative value makes every non-empty buffer overloaded. Set before
// capture starts.
inline std::atomic<int64_t> StreamLengthLimit{100};

// Bytes of incomplete data one connection may hold (both directions and the
// segments waiting behind a gap) and all connections together. Reaching
// either drops the connection's buffered data as an overloaded buffer is
// dropped: its handler hears of it once, without a reader. 0 means no
// bound. Set before capture starts.
inline std::atomic<int64_t> ConnBufferLimit{4 << 20};
inline std::atomic<int64_t> TotalBufferLimit{256 << 20};

// What a held segment costs beside its payload: its record and the payload's
// own allocation.
inline constexpr int64_t kHeldSegmentCost = 256;

// Bytes all connections hold now, and the drops the bounds made (each drop
// and the bytes it gave up): the byte bounds above and "stream-length-limit".
inline std::atomic<int64_t> BufferedBytes{0};
inline std::atomic<uint64_t> BufferOverloads{0};
inline std::atomic<uint64_t> BufferOverloadBytes{0};

// Segments one capture task may have queued to one processing worker (its
// asynchronous connections of that worker share them); a full queue makes
// the task wait.
inline constexpr size_t kPktChanCapacity = 1024;

// Serial-number order of 32-bit sequence numbers.
inline bool seqLess(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool seqGreater(uint32_t a, uint32_t b) { return seqLess(b, a); }

// How pushFIN stamps the first handler call of its flush: with the time of
// the last readable segment, or with the time of calls without a segment.
enum class finTime : uint8_t { none, lastSegment };
// What pushFIN flushes: both directions, or the request buffer alone (a
// reply that acknowledges the whole request is still to come).
enum class finScope : uint8_t { both, requestOnly };

// How far from the next expected request byte a segment may start and still
// be placed by its position in the byte stream (a reordered or repeated
// segment); one farther off starts the stream over, as without a position.
inline constexpr uint32_t kReorderWindow = 1u << 24;

class tcpConnection;
class asyncWorker;

// Starts the process-wide processing tasks of the "async" and "auto" modes
// now rather than at the first connection that needs them, so that a
// failure to start them (runtime::TaskStartError) comes up on the caller's
// task and not inside a capture. Later calls do nothing.
void StartAsyncWorkers();

// What a connection's processing task needs from the sniffer that owns it.
class connectionOwner {
 public:
  virtual ~connectionOwner() = default;

  // Number of connections processed asynchronously and not yet finished.
  // Changed only through asyncConnStarted and asyncConnEnded.
  std::atomic<int32_t> activeAsyncConns{0};

  void asyncConnStarted();
  void asyncConnEnded();
  // A signal closed once no asynchronous connection is left (at once when
  // none is); a connection started after it does not reopen it.
  runtime::Done AsyncIdle();

  // The capture device, for log lines.
  virtual std::string ownerDevice() const = 0;
  // The handler of `c` stopped decoding on its processing task (the sniffer
  // reports ConnEncrypted).
  virtual void connStopped(tcpConnection& c) = 0;
  // The processing task of `c` ended by a fault: forget `c` (table entry
  // and idle slot, if still there) without a close event.
  virtual void connFaulted(tcpConnection& c) = 0;

 private:
  std::mutex idleMu_;  // the count's changes and idle_
  runtime::Done idle_;
};

// One tracked client connection: both directions' buffers and the
// bookkeeping that decides when they reach the handler.
//
// Exactly one task processes a connection at a time: the capture task
// while synchronous, from setAsyncMode on the one processing worker that
// its key picks (a small fixed set of workers serves every asynchronous
// connection of the process). Other tasks touch only syncStatus and the
// worker's queue (through enqueue and close).
class tcpConnection : public std::enable_shared_from_this<tcpConnection> {
 public:
  tcpConnection(tcpConnectionKey key, std::unique_ptr<TcpConnectionHandler> handler);
  ~tcpConnection();
  tcpConnection(const tcpConnection&) = delete;
  tcpConnection& operator=(const tcpConnection&) = delete;

  struct pushResult {
    bool pending = false;  // data of this connection stays buffered
    bool stop = false;     // the handler answered DecoderStop
  };

  // Takes one segment. `packet` may be the capture's record: whatever stays
  // buffered is cloned.
  pushResult pushPacket(const TcpPacket& packet);

  // Hands the buffered data of one direction to the handler.
  partialSendStatus sendPartialPayload(bool isRequest, bool force, bool withTime);

  // Flushes both buffers to the handler and empties them (the request
  // buffer alone for finScope::requestOnly).
  void pushFIN(finTime t, finScope scope);

  // Ends the connection's processing. Synchronous: flushes, clears the
  // handler and releases everything. Asynchronous: asks the processing task
  // to finish after what is queued (waits while the queue is full); the
  // worker holds the connection until then. Whoever removes an
  // asynchronous connection from its table closes it, also one that a
  // fault finished.
  void close();

  // Moves the connection to asynchronous processing; the connection must be
  // owned by a shared_ptr, and `owner` is kept until its processing ends.
  void setAsyncMode(std::shared_ptr<connectionOwner> owner);

  // Queues a copy of `packet` for the processing worker, waiting while the
  // queue is full; false once the connection's processing has ended (the
  // copy is dropped). A connection's segments and its close come from one
  // task at a time (its capture task): that keeps their order.
  bool enqueue(const TcpPacket& packet);

  // connSync -> connSyncStopped by compare-and-swap, dropping both buffers
  // when it succeeds; the sniffer calls it when pushPacket answers stop.
  bool stopSync();

  // Empties both buffers without telling the handler.
  void dropBuffers();

  // Bytes this connection holds, as last counted into BufferedBytes.
  int64_t heldBytes() const { return held_; }

  // Request segments held: the buffer and those waiting behind a gap.
  size_t requestSegments() const { return request.packets.size() + ahead_.size(); }
  size_t waitingSegments() const { return ahead_.size(); }

  // What the capture task reads or writes for every segment comes first,
  // on a cache line of its own: an asynchronous connection's worker writes
  // the reassembly state below all the time, and sharing its line made
  // every segment's table step a cache miss on the capture task.
  const tcpConnectionKey key;
  uint32_t usageListNode = 0;
  // In its sniffer's table and counted there; whoever clears it (the
  // capture task removing the entry, or a fault on the processing task)
  // uncounts the connection.
  std::atomic<bool> inTable{false};
  std::atomic<uint32_t> syncStatus{connSync};
  bool lastOpWasARequest = false;

 private:
  asyncWorker* worker_ = nullptr;  // set by setAsyncMode

 public:
  alignas(64) tcpStream request;  // client to server
  tcpStream response;             // server to client
  uint32_t nextSequenceNumber = 0;
  bool processingResponse = false;

  TcpConnectionHandler* handler() const { return handler_.get(); }

 private:
  // Asynchronous processing (async.cc), on the connection's worker.
  friend class asyncWorker;
  void askToFinish();
  void asyncPacket(const TcpPacket& packet);
  void asyncTimeout();
  void asyncStop();
  // Logs the fault that ended a step and finishes the connection.
  void asyncFault(std::exception_ptr e);
  void finish(bool faulted, bool stopped);
  // The time of calls that have no segment of their own. A request call
  // stamps the commands it completes, so it gets the latest capture time
  // this connection has seen rather than the zero date; a reply call's time
  // ends the pending commands, and the zero time tells the handler that no
  // reply was seen.
  PacketTime flushTime(bool isRequest) const { return isRequest ? latestTime_ : PacketTime{}; }
  DecoderResponse callHandler(bool isRequest, PacketTime t, TcpReader* reader);
  // A buffer of the calling task's own: an empty buffer's segment is shown
  // to the handler from it, so a connection whose every message completes
  // in its segment holds no buffer between them.
  static tcpStream& TaskStream();
  DecoderResponse placeAlone(tcpStream& s, const TcpPacket& packet);
  // Gives back the memory of buffers left empty: an idle connection keeps
  // none.
  void releaseEmpty();
  // Inserts `packet` at e; at the head (e = 0) the handler is shown it and
  // its answer returned.
  std::optional<DecoderResponse> place(tcpStream& s, size_t e, const TcpPacket& packet);

  // The steps of pushPacket.
  pushResult pushStep(const TcpPacket& packet);
  bool turns(const TcpPacket& packet) const;
  // A turn that ends the exchange: both buffers are flushed and the
  // handler reset (the segment does not continue the stream seen).
  void turn(const TcpPacket& packet);
  // A turn within the stream: the request bytes held stay.
  void turnInStream(const TcpPacket& packet);
  // A reply acknowledges no request byte beyond those seen.
  bool replyInStep(const TcpPacket& packet) const;
  // Ends the reply the client has read: buffered reply data is flushed;
  // with `untimed` (or such data) the handler hears that no more of it
  // comes, so the commands that waited for it end.
  void endReply(bool untimed);
  // Shows the handler the request bytes it has not seen yet (nothing is
  // given up), so that commands completed by them are made as they arrive
  // and before the reply that ends them; gives its answer, none when
  // nothing was shown.
  std::optional<DecoderResponse> showRequest();
  // Where a segment of an unturned exchange goes; none when it is dropped.
  // `ordered` segments are placed later by their position, so only the
  // buffer limits apply here.
  // `n` is set to the count of the segment's own buffer.
  std::optional<size_t> position(const TcpPacket& packet, bool ordered, size_t& n);
  pushResult pushSyn(const TcpPacket& packet);
  pushResult pushRequest(const TcpPacket& packet, size_t e);
  // `n` and `m`: the segment's own and the other buffer's counts as the
  // segment found them.
  pushResult pushReply(const TcpPacket& packet, size_t e, size_t n, size_t m);

  // Request placement by byte position, once the position is known.
  bool byPosition(const TcpPacket& packet) const;
  // The server acknowledged request bytes up to `acked`: those never seen
  // will not come.
  void skipAcknowledged(uint32_t acked);
  pushResult pushOrdered(const TcpPacket& packet);
  // pushOrdered's end: `p`, the segment's bytes not taken before, goes
  // behind the buffer; `packet` is the segment as it came.
  pushResult takeOrdered(const TcpPacket& p, const TcpPacket& packet);
  // Common end of every request placed: the reply buffer is dropped and the
  // furthest request byte noted.
  void requestTaken(const TcpPacket& packet);
  void waitBehindGap(TcpPacket p);
  // Moves the waiting segments that now continue the stream into it.
  void takeWaiting();
  // Joins neighbouring request segments until the buffer holds half of
  // `limit` or no two of them continue each other.
  void joinRequest(size_t limit);
  // Every waiting segment goes behind the buffer, gaps and all (the stream
  // position is given up).
  void waitingIntoBuffer();
  // Gives up the request bytes missing before `to`: what the buffer holds
  // before them is shown once more if the handler has not seen it, what is
  // left unread is dropped (its bytes added to `givenUp`), and the handler
  // hears of the gap before it reads on; the waiting segments that then
  // continue the stream join the buffer.
  void crossGap(uint32_t to, int64_t* givenUp = nullptr);
  void forgetPosition();
  // sendPartialPayload; with giveUpGap off, segments waiting behind a gap
  // keep waiting unless too many wait. `givenUp`, when given, adds the
  // payload bytes the handler was shown, left unread and that were dropped.
  partialSendStatus flushPartial(bool isRequest, bool force, bool withTime, bool giveUpGap,
                                 int64_t* givenUp = nullptr);
  // Forced flushes of one buffer until it is empty.
  void flushAll(bool isRequest, bool withTime);
  // Drops the handler and the buffers with their memory.
  void release();
  // Counts what the buffers hold into BufferedBytes; over a bound, drops
  // them (true).
  bool account();
  void overload();
  // Counts data that "stream-length-limit" made the buffer give up.
  static void limitDrop(int64_t bytes);
  // Replaces entries that still view the capture's buffer by clones.
  static void own(tcpStream& s);

  std::unique_ptr<TcpConnectionHandler> handler_;
  PacketTime latestTime_{};
  // The client's byte stream: the sequence number just past the request
  // bytes taken in order (known from a SYN or a first segment on), and the
  // request segments that arrived ahead of it, ordered by Seq, without
  // overlaps, each a clone.
  uint32_t requestNext_ = 0;
  bool requestNextKnown_ = false;
  // The handler is to hear that request bytes are missing before what it
  // is shown next (a connection taken up without its SYN, a gap given up).
  bool requestGap_ = true;
  // The request buffer holds bytes the handler has not been shown.
  bool requestUnshown_ = false;
  // The handler's last request call had no reader: it knows that what it
  // is shown next may not continue what it read before.
  bool requestTold_ = false;
  std::vector<TcpPacket> ahead_;
  int64_t held_ = 0;  // counted into BufferedBytes
  std::shared_ptr<connectionOwner> owner_;
  // Asynchronous state, owned by the worker: the armed flush wait (0:
  // none) and when it runs, the due time of this connection's entry in the
  // worker's timers (max: none), whether a segment arrived in the pending
  // direction since the last try, the pending direction (true: request).
  runtime::Duration wait_{0};
  runtime::SteadyTime due_{};
  runtime::SteadyTime queuedDue_ = runtime::SteadyTime::max();
  bool more_ = false;
  bool dir_ = false;
  bool stopped_ = false;
  bool finished_ = false;
};

}  // namespace qm::proto::tcp::sniffer
