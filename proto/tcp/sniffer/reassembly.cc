/*
 * Reassembles one TCP connection's segments into a request stream and a response stream, and hands
 * their bytes to a per-connection handler through TcpReader views. pushPacket places each segment
 * in order in its stream and detects turns of the exchange, restarts, SYNs and duplicates. It
 * calls the handler at once when a segment lands at a stream's head; sendPartialPayload, flushAll
 * and pushFIN deliver whatever stays buffered. In asynchronous mode, a task started by
 * setAsyncMode takes segments from a channel in processLoop and drives timed partial flushes,
 * while close and finish move syncStatus to connClosed and release the handler. Every path reads
 * and updates the two streams, processingResponse and nextSequenceNumber.
 */
#include "proto/tcp/sniffer/reassembly.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "log/log.h"
#include "runtime/fault.h"
#include "runtime/select.h"
#include "runtime/task.h"

namespace qm::proto::tcp::sniffer {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The first timeout after a segment is left pending; processLoop doubles it on each quiet timeout,
// for example 200, 400, 800, 1600, 3200 and then 6400 ms.
constexpr runtime::Duration kFirstWait = milliseconds(200);
// Once the wait exceeds this, the next timeout forces the flush: with the doubling from 200 ms,
// that is the timeout at 6400 ms.
constexpr runtime::Duration kForceAfter = seconds(5);

// Packets an unforced flush lets wait behind a gap before it gives up the
// readable ones.
constexpr uint32_t kMaxWaitingBehindGap = 16;

bool isSyn(const TcpPacket& p) { return (p.Flags & pcap::pkt::kFlagSYN) != 0; }

// A stripped segment keeps its Seq but has an empty payload, so the next flush sees an empty head
// and clears the buffer with one call that has no reader.
void stripPayload(TcpPacket& p) {
  p.Payload = {};
  p.storage.reset();
}

// On unwinding out of a handler call, entries that still view the capture's
// buffer must not stay behind.
class viewGuard {
 public:
  // Scoped around a handler call: if that call throws, own() is skipped, and the destructor
  // removes the entries that still view the capture's buffer.
  explicit viewGuard(tcpStream& s) : s_(s) {}
  ~viewGuard() {
    if (std::uncaught_exceptions() > count_) {
      std::erase_if(s_.packets, [](const TcpPacket& p) { return !p.Saved && !p.Payload.empty(); });
    }
  }
  viewGuard(const viewGuard&) = delete;
  viewGuard& operator=(const viewGuard&) = delete;

 private:
  tcpStream& s_;
  // Taken at construction, so only an exception thrown while the guard lives, not one already in
  // flight, triggers the erase.
  int count_ = std::uncaught_exceptions();
};

}  // namespace

tcpConnection::tcpConnection(tcpConnectionKey k, std::unique_ptr<TcpConnectionHandler> h)
    : key(k), handler_(std::move(h)) {}

tcpConnection::~tcpConnection() = default;

// Replaces each unsaved entry that has a payload with its clone, so buffered data outlives the
// capture's buffer; entries marked Saved stay as they are.
void tcpConnection::own(tcpStream& s) {
  for (TcpPacket& p : s.packets) {
    if (!p.Saved && !p.Payload.empty()) p = p.Clone();
  }
}

void tcpConnection::dropBuffers() {
  request.packets.clear();
  response.packets.clear();
}

DecoderResponse tcpConnection::callHandler(bool isRequest, PacketTime t, TcpReader* reader) {
  return isRequest ? handler_->OnRequest(t, reader) : handler_->OnResponse(t, reader);
}

// Returns nullopt when the segment only waits behind buffered data; otherwise it returns the
// handler's answer, reached through a reader over the whole stream.
std::optional<DecoderResponse> tcpConnection::place(tcpStream& s, size_t e,
                                                    const TcpPacket& packet) {
  if (e > 0) {
    // Behind pending data: it waits for the next flush.
    s.packets.insert(s.packets.begin() + static_cast<ptrdiff_t>(e),
                     packet.Saved ? packet : packet.Clone());
    return std::nullopt;
  }
  // At the head the handler reads it straight from the capture's record; a
  // copy is made only when it stays buffered.
  s.packets.insert(s.packets.begin(), packet);
  DecoderResponse r;
  {
    viewGuard guard(s);
    TcpReader reader(s);
    r = callHandler(packet.IsRequest, packet.Timestamp, &reader);
  }
  // A request answered DecoderStop is dropped as well.
  if (r != DecoderDone && !(packet.IsRequest && r == DecoderStop)) own(s);
  return r;
}

// Returns pending when the handler left data buffered, and stop when a request was answered
// DecoderStop; the default result means neither.
tcpConnection::pushResult tcpConnection::pushPacket(const TcpPacket& packet) {
  if (!handler_) return {};
  // A segment without payload or SYN carries nothing to reassemble (the
  // sniffer never passes one); keeping it out keeps every buffered segment
  // non-empty.
  if (packet.Payload.empty() && !isSyn(packet)) return {};
  if (packet.Timestamp > latestTime_) latestTime_ = packet.Timestamp;

  const bool isReq = packet.IsRequest;
  tcpStream& s = isReq ? request : response;
  tcpStream& o = isReq ? response : request;
  // Aliases processingResponse for both directions: true while a response to the last request is
  // being delivered.
  bool& processing = processingResponse;
  size_t n = s.packets.size();
  const size_t m = o.packets.size();
  size_t e = 0;

  // A turn is a segment arriving while the other direction holds data, an ack number that changed,
  // or a request arriving while a response is in progress.
  if (m > 0 || s.lastAck != packet.AckSeq || (isReq && processing)) {
    // The exchange turns.
    if (m == 0 && n == 0) {
      if (isReq && !processing) {
        pushFIN(true, false);
        handler_->OnReset();
      } else if (isReq) {
        handler_->OnReset();
      } else if (processing && s.lastAck != packet.AckSeq) {
        pushFIN(true, false);
        handler_->OnReset();
      }
      processing = false;
    } else {
      // A first reply that acknowledges exactly the buffered request bytes
      // flushes only the request: the reply itself is still to come.
      bool requestOnly = false;
      if (!isReq && n == 0 && !processing) {
        // With no ack recorded yet, the first reply flushes only the request. Example: lastAck
        // 1000, 300 readable request bytes and a reply AckSeq of 1300 gives 1300 - 1000 = 300, so
        // requestOnly holds.
        if (s.lastAck == 0) {
          requestOnly = true;
        } else if (seqGreater(packet.AckSeq, s.lastAck)) {
          TcpReader r(o);
          requestOnly = packet.AckSeq - s.lastAck == r.RemainingBytes();
        }
      }
      pushFIN(true, requestOnly);
      if (isReq) {
        handler_->OnReset();
        processing = false;
        nextSequenceNumber = 0;
      } else if (n > 0 || processing) {
        handler_->OnReset();
        processing = false;
      }
    }
    o.packets.clear();
    s.lastAck = packet.AckSeq;
    s.lastSeq = packet.Seq;
    e = 0;
  } else {
    const int64_t limit = StreamLengthLimit.load(std::memory_order_relaxed);
    // At exactly a positive limit, a forced partial flush is tried first; if it freed packets, n
    // is read again.
    if (limit > 0 && static_cast<int64_t>(n) == limit && !s.packets.front().Payload.empty()) {
      if (sendPartialPayload(isReq, true, true) != partialSendFail) n = s.packets.size();
    }
    if (n > 0) {
      // Still at or past the limit, the buffer keeps only its Seq placeholders, and the segment is
      // not stored.
      if (limit != 0 && static_cast<int64_t>(n) >= limit) {
        // Overloaded: give up the buffered bytes; the next flush drops the
        // buffer with one call without a reader.
        if (!s.packets.front().Payload.empty()) {
          for (TcpPacket& p : s.packets) stripPayload(p);
        }
        return {};
      }
      // Fast path for in-order data: the segment goes at the end.
      if (seqGreater(packet.Seq, s.packets.back().Seq)) {
        e = n;
        s.lastSeq = packet.Seq;
      } else {
        // The buffer is kept sorted by Seq, so a binary search finds the insertion point; an equal
        // Seq there is a duplicate.
        auto it = std::partition_point(s.packets.begin(), s.packets.end(), [&](const TcpPacket& p) {
          return seqLess(p.Seq, packet.Seq);
        });
        e = static_cast<size_t>(it - s.packets.begin());
        if (it != s.packets.end() && it->Seq == packet.Seq) return {};  // duplicate
        if (e == 0) {
          // Before the head: the stream restarted.
          pushFIN(false, false);
          handler_->OnClear();
          processing = false;
          o.packets.clear();
          nextSequenceNumber = 0;
        }
      }
    } else {
      // With an empty buffer, lastSeq is the only record; zero counts as none.
      if (s.lastSeq != 0 && packet.Seq == s.lastSeq) return {};  // duplicate
      s.lastSeq = packet.Seq;
      e = 0;
    }
  }

  // A SYN flushes both streams and clears the handler, and is never buffered. Its sequence number
  // counts as one byte: a request SYN with Seq 1000 makes 1001 the ack expected from the reply.
  if (isSyn(packet)) {
    pushFIN(false, false);
    handler_->OnClear();
    processing = false;
    if (isReq) nextSequenceNumber = packet.Seq + 1;
    return {};
  }

  // The flushes above may have emptied s, so e is kept within its size.
  e = std::min(e, s.packets.size());
  if (isReq) {
    pushResult res;
    std::optional<DecoderResponse> r = place(s, e, packet);
    if (r && (*r == DecoderDone || *r == DecoderStop)) {
      s.packets.clear();
      res.stop = *r == DecoderStop;
    } else {
      res.pending = true;
    }
    o.packets.clear();
    processing = false;
    // nextSequenceNumber tracks the furthest request byte. Example: Seq 1001 with 50 bytes gives
    // 1051, and a reply with AckSeq 1051 then matches at the check below.
    const uint32_t end = packet.Seq + static_cast<uint32_t>(packet.Payload.size());
    if (nextSequenceNumber == 0 || seqGreater(end, nextSequenceNumber)) nextSequenceNumber = end;
    return res;
  }

  // A reply that acknowledges exactly the end of the request seen belongs to it; processing marks
  // the response as in progress, so the next request is a turn.
  if (nextSequenceNumber == packet.AckSeq) {
    if (place(s, e, packet) == DecoderDone) {
      s.packets.clear();
      o.packets.clear();
      processing = true;
      return {};
    }
    o.packets.clear();
    processing = true;
    return {true, false};
  }

  // The reply does not belong to the request seen.
  if (n > 0) {
    log::Printf(
        "pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d "
        "cntOtherPackets=%d",
        nextSequenceNumber, packet.AckSeq, e, n, m);
  }
  pushFIN(true, false);
  handler_->OnReset();
  processing = false;
  nextSequenceNumber = 0;
  return {};
}

// Returns Cleared when the stream ends empty, Sent when the handler consumed some packets or a
// later round ran, and Fail when a first unforced round changed nothing.
partialSendStatus tcpConnection::sendPartialPayload(bool isRequest, bool force, bool withTime) {
  tcpStream& s = isRequest ? request : response;
  // Each round that gives up the readable packets while more wait goes on
  // with an unforced round without time; a later round's failure still
  // counts as progress.
  for (int depth = 0;; ++depth) {
    if (s.packets.empty()) return partialSendCleared;
    // An empty head is the overload placeholder from stripPayload: the buffer is dropped with a
    // single call that has no reader.
    if (s.packets.front().Payload.empty()) {
      s.packets.clear();
      callHandler(isRequest, flushTime(isRequest), nullptr);
      return partialSendCleared;
    }
    PayloadCounts stats;
    PacketTime t = flushTime(isRequest);
    {
      TcpReader reader(s);
      stats = reader.PayloadStats();
      if (withTime && stats.readablePackets > 0) t = s.packets[stats.readablePackets - 1].Timestamp;
      callHandler(isRequest, t, &reader);
    }
    processingResponse = !isRequest;
    const size_t total = stats.packetsLeft;
    // A change in size means the handler consumed packets itself.
    if (s.packets.size() != total) {
      return s.packets.empty() ? partialSendCleared : partialSendSent;
    }
    // Unforced, a short queue behind a gap keeps waiting. Example: 20 packets, 3 readable, leaves
    // 17 waiting, more than 16, so the 3 readable ones are given up.
    if (!force && total - stats.readablePackets <= kMaxWaitingBehindGap) {
      return depth == 0 ? partialSendFail : partialSendSent;
    }
    s.packets.erase(s.packets.begin(),
                    s.packets.begin() + std::min<size_t>(stats.readablePackets, total));
    callHandler(isRequest, t, nullptr);
    if (s.packets.empty()) return partialSendCleared;
    force = false;
    withTime = false;
  }
}

// Only the first round uses the last readable packet's time.
void tcpConnection::flushAll(bool isRequest, bool withTime) {
  // Forced rounds always make progress, so this ends.
  while (sendPartialPayload(isRequest, true, withTime) != partialSendCleared) withTime = false;
}

void tcpConnection::pushFIN(bool withTime, bool skipResponse) {
  const bool hadRequest = !request.packets.empty();
  if (hadRequest) flushAll(true, withTime);
  request.packets.clear();
  if (!skipResponse) {
    // The buffered response is delivered only when no request was buffered; otherwise it is
    // cleared unread.
    if (!hadRequest && !response.packets.empty()) flushAll(false, withTime);
    handler_->OnResponse(flushTime(false), nullptr);
  }
  response.packets.clear();
}

// With the handler reset, pushPacket returns at once from then on.
void tcpConnection::release() {
  handler_.reset();
  request = tcpStream{};
  response = tcpStream{};
}

// Succeeds only from connSync; the compare-exchange lets a single caller win.
bool tcpConnection::stopSync() {
  uint32_t expected = connSync;
  if (!syncStatus.compare_exchange_strong(expected, connSyncStopped)) return false;
  dropBuffers();
  return true;
}

// In a sync state it flushes in place (a stopped connection skips pushFIN). In an async state it
// marks connClosing and sends an empty entry, which ends processLoop; finish then does the rest.
// Any other state is left alone.
void tcpConnection::close() {
  uint32_t st = syncStatus.load();
  for (;;) {
    if (st == connSync || st == connSyncStopped) {
      try {
        if (handler_) {
          if (st == connSync) pushFIN(false, false);
          handler_->OnClear();
        }
        processingResponse = false;
      } catch (...) {
        // The connection is going away; a fault in its last flush ends only
        // that flush.
      }
      release();
      syncStatus.store(connClosed);
      return;
    }
    if (st == connAsync || st == connAsyncStopped) {
      // On failure st is reloaded and the state is checked again.
      if (!syncStatus.compare_exchange_weak(st, connClosing)) continue;
      pktChan_->Send(std::nullopt);
      return;
    }
    return;
  }
}

// Each connection counted here is uncounted in finish. The task holds a shared pointer, so the
// connection lives until processLoop returns.
void tcpConnection::setAsyncMode(std::shared_ptr<connectionOwner> owner) {
  syncStatus.store(connAsync);
  owner->activeAsyncConns.fetch_add(1);
  owner_ = std::move(owner);
  pktChan_ = runtime::MakeChan<std::optional<TcpPacket>>(kPktChanCapacity);
  runtime::Go("tcpConnection", [self = shared_from_this()] { self->processLoop(); });
}

bool tcpConnection::enqueue(const TcpPacket& packet) {
  // A queued segment must not view the capture's buffer, so unsaved ones travel as clones.
  return pktChan_->Send(packet.Saved ? packet : packet.Clone());
}

void tcpConnection::processLoop() {
  using Entry = std::optional<std::optional<TcpPacket>>;
  // A wait of zero means a blocking receive; otherwise a Select races the channel against the
  // deadline.
  runtime::Duration wait{0};  // 0: no flush armed
  bool more = false;          // a segment arrived in the pending direction since the last try
  bool dir = false;           // the pending direction (true: request)
  bool stopped = false;
  bool faulted = false;

  auto onStop = [&] {
    uint32_t expected = connAsync;
    // Only a connection still in connAsync drops its buffers; the owner is told in any case.
    if (syncStatus.compare_exchange_strong(expected, connAsyncStopped)) dropBuffers();
    owner_->connStopped(*this);
    stopped = true;
  };

  try {
    Entry got;
    bool timedOut = false;
    std::unique_ptr<runtime::Select> sel;
    runtime::Duration selWait{0};
    for (;;) {
      if (wait == runtime::Duration::zero()) {
        got = pktChan_->Recv();
        if (!got || !*got) break;
        // Once stopped, segments are drained and ignored until the close entry arrives.
        if (stopped) continue;
        const TcpPacket& pkt = **got;
        pushResult r = pushPacket(pkt);
        if (r.stop) {
          onStop();
        } else if (r.pending) {
          wait = kFirstWait;
          more = false;
          dir = pkt.IsRequest;
        }
        continue;
      }

      // The Select is rebuilt only when the wait has changed.
      if (!sel || selWait != wait) {
        sel = std::make_unique<runtime::Select>();
        sel->Recv(pktChan_, [&](Entry v) { got = std::move(v); });
        sel->Deadline(wait, [&] { timedOut = true; });
        selWait = wait;
      }
      got.reset();
      timedOut = false;
      sel->Wait();
      if (timedOut) {
        // Without new segments, a timeout only doubles the wait until it passes kForceAfter; after
        // that, the flush is forced.
        if (!more && wait <= kForceAfter) {
          wait *= 2;
        } else {
          switch (sendPartialPayload(dir, wait > kForceAfter, true)) {
            case partialSendFail:
              wait *= 2;
              break;
            case partialSendSent:
              wait = kFirstWait;
              break;
            case partialSendCleared:
              wait = runtime::Duration::zero();
              break;
          }
        }
        more = false;
        continue;
      }
      if (!got || !*got) break;
      const TcpPacket& pkt = **got;
      pushResult r = pushPacket(pkt);
      if (r.stop) {
        onStop();
        wait = runtime::Duration::zero();
      } else if (r.pending) {
        // More data in the pending direction defers the flush; a pending segment the other way
        // restarts the wait.
        if (pkt.IsRequest == dir) {
          more = true;
        } else {
          dir = pkt.IsRequest;
          wait = kFirstWait;
          more = false;
        }
      } else {
        // Nothing pending: the timer is disarmed.
        wait = runtime::Duration::zero();
        dir = pkt.IsRequest;
        more = false;
      }
    }
  } catch (const runtime::Fault& f) {
    faulted = true;
    log::Warnln("Recovered from panic:", owner_->ownerDevice(), f.Message(), f.Stack());
  } catch (const std::exception& ex) {
    faulted = true;
    log::Warnln("Recovered from panic:", owner_->ownerDevice(), ex.what(), runtime::CaptureStack());
  } catch (...) {
    faulted = true;
    log::Warnln("Recovered from panic:", owner_->ownerDevice(), "unknown exception",
                runtime::CaptureStack());
  }
  finish(faulted, stopped);
}

void tcpConnection::finish(bool faulted, bool stopped) {
  if (faulted) {
    try {
      owner_->connFaulted(*this);
    } catch (...) {
    }
  }
  try {
    if (!stopped) pushFIN(true, false);
    handler_->OnClear();
    processingResponse = false;
  } catch (...) {
    // Nothing more can be done for this connection.
  }
  // Closing the channel and draining it frees the segments still queued.
  pktChan_->Close();
  while (pktChan_->TryRecv()) {
  }
  release();
  // The owner is moved out first, and its count drops only after syncStatus reads connClosed.
  std::shared_ptr<connectionOwner> owner = std::move(owner_);
  syncStatus.store(connClosed);
  owner->activeAsyncConns.fetch_sub(1);
}

}  // namespace qm::proto::tcp::sniffer
