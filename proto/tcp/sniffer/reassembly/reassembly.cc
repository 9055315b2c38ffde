#include "proto/tcp/sniffer/reassembly/reassembly.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "log/log.h"
#include "runtime/fault.h"
#include "runtime/select.h"
#include "runtime/task.h"

namespace qm::proto::tcp::sniffer {

namespace {

// Packets an unforced flush lets wait behind a gap before it gives up the
// readable ones.
constexpr uint32_t kMaxWaitingBehindGap = 16;

bool isSyn(const TcpPacket& p) { return (p.Flags & pcap::pkt::kFlagSYN) != 0; }

uint32_t endOf(const TcpPacket& p) { return p.Seq + static_cast<uint32_t>(p.Payload.size()); }

// Serial distance from `from` to `to`.
int32_t seqDistance(uint32_t from, uint32_t to) { return static_cast<int32_t>(to - from); }

void stripPayload(TcpPacket& p) {
  p.Payload = {};
  p.storage.reset();
}

// On unwinding out of a handler call, entries that still view the capture's
// buffer must not stay behind. (A handler in a try block costs nothing until
// it throws, unlike asking for the exception count on every call.)
void dropViews(tcpStream& s) {
  std::erase_if(s.packets, [](const TcpPacket& p) { return !p.Saved && !p.Payload.empty(); });
}

}  // namespace

// The steps every segment goes through (pushStep, turn, pushOrdered,
// takeOrdered, requestTaken, pushReply, place, placeAlone) are forced inline
// into pushPacket: six calls deep per segment, the calls cost more than most
// of the steps.

tcpConnection::tcpConnection(tcpConnectionKey k, std::unique_ptr<TcpConnectionHandler> h)
    : key(k), handler_(std::move(h)) {}

tcpConnection::~tcpConnection() {
  if (held_ != 0) BufferedBytes.fetch_sub(held_, std::memory_order_relaxed);
}

bool tcpConnection::account() {
  // The usual step leaves nothing held and had nothing counted.
  if (held_ == 0 && request.packets.empty() && response.packets.empty() && ahead_.empty()) {
    return false;
  }
  int64_t now = 0;
  for (const auto* v : {&request.packets, &response.packets, &ahead_}) {
    for (const TcpPacket& p : *v) now += static_cast<int64_t>(p.Payload.size()) + kHeldSegmentCost;
  }
  if (now != held_) {
    BufferedBytes.fetch_add(now - held_, std::memory_order_relaxed);
    held_ = now;
  }
  if (now == 0 || !handler_) return false;
  const int64_t own = ConnBufferLimit.load(std::memory_order_relaxed);
  const int64_t all = TotalBufferLimit.load(std::memory_order_relaxed);
  if ((own > 0 && now > own) || (all > 0 && BufferedBytes.load(std::memory_order_relaxed) > all)) {
    overload();
    return true;
  }
  return false;
}

void tcpConnection::overload() {
  BufferOverloads.fetch_add(1, std::memory_order_relaxed);
  BufferOverloadBytes.fetch_add(static_cast<uint64_t>(held_), std::memory_order_relaxed);
  // As an overloaded buffer is dropped at its flush: each direction that
  // held data is emptied and its handler told once, without a reader.
  const bool hadRequest = requestSegments() > 0;
  const bool hadResponse = !response.packets.empty();
  request.packets.clear();
  response.packets.clear();
  forgetPosition();
  BufferedBytes.fetch_sub(held_, std::memory_order_relaxed);
  held_ = 0;
  if (hadRequest) callHandler(true, flushTime(true), nullptr);
  if (hadResponse) callHandler(false, flushTime(false), nullptr);
  log::Debugf("connection buffer over its bound: dropped (%d drops so far)",
              BufferOverloads.load(std::memory_order_relaxed));
}

void tcpConnection::limitDrop(int64_t bytes) {
  BufferOverloads.fetch_add(1, std::memory_order_relaxed);
  BufferOverloadBytes.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
  log::Debugf("stream-length-limit reached: %d buffered bytes dropped (%d drops so far)", bytes,
              BufferOverloads.load(std::memory_order_relaxed));
}

void tcpConnection::own(tcpStream& s) {
  for (TcpPacket& p : s.packets) {
    if (!p.Saved && !p.Payload.empty()) p = p.Clone();
  }
}

void tcpConnection::dropBuffers() {
  request.packets.clear();
  response.packets.clear();
  forgetPosition();
  account();
}

DecoderResponse tcpConnection::callHandler(bool isRequest, PacketTime t, TcpReader* reader) {
  if (!isRequest) return handler_->OnResponse(t, reader);
  if (reader == nullptr) {
    requestGap_ = false;
    requestTold_ = true;
  } else {
    // Bytes before these were lost: the handler hears of it first, so that
    // it never reads on as if they continued what it had.
    if (requestGap_) {
      requestGap_ = false;
      handler_->OnRequest(t, nullptr);
    }
    requestUnshown_ = false;
    requestTold_ = false;
  }
  return handler_->OnRequest(t, reader);
}

tcpStream& tcpConnection::TaskStream() {
  thread_local tcpStream alone;
  return alone;
}

void tcpConnection::releaseEmpty() {
  if (request.packets.empty() && request.packets.capacity() != 0) {
    std::vector<TcpPacket>().swap(request.packets);
  }
  if (response.packets.empty() && response.packets.capacity() != 0) {
    std::vector<TcpPacket>().swap(response.packets);
  }
  if (ahead_.empty() && ahead_.capacity() != 0) std::vector<TcpPacket>().swap(ahead_);
}

[[gnu::always_inline]] inline DecoderResponse tcpConnection::placeAlone(tcpStream& s,
                                                                        const TcpPacket& packet) {
  tcpStream& alone = TaskStream();
  alone.packets.clear();
  alone.packets.push_back(packet);
  // What stays buffered moves to the connection's own buffer, with room
  // for the segments that usually follow before the message completes.
  auto keep = [&] {
    s.packets.reserve(std::max<size_t>(alone.packets.size(), 4));
    s.packets.assign(std::make_move_iterator(alone.packets.begin()),
                     std::make_move_iterator(alone.packets.end()));
    alone.packets.clear();
  };
  DecoderResponse r;
  try {
    TcpReader reader(alone);
    r = callHandler(packet.IsRequest, packet.Timestamp, &reader);
  } catch (...) {
    dropViews(alone);
    keep();
    throw;
  }
  if (r != DecoderDone && !(packet.IsRequest && r == DecoderStop)) {
    own(alone);
    keep();
  }
  alone.packets.clear();
  return r;
}

[[gnu::always_inline]] inline std::optional<DecoderResponse> tcpConnection::place(
    tcpStream& s, size_t e, const TcpPacket& packet) {
  if (e > 0) {
    // Behind pending data: it waits for the next flush.
    s.packets.insert(s.packets.begin() + static_cast<ptrdiff_t>(e),
                     packet.Saved ? packet : packet.Clone());
    if (packet.IsRequest) {
      requestUnshown_ = true;
      if (!ahead_.empty()) takeWaiting();
    }
    return std::nullopt;
  }
  // At the head the handler reads it straight from the capture's record; a
  // copy is made only when it stays buffered.
  if (s.packets.empty() && (!packet.IsRequest || ahead_.empty())) return placeAlone(s, packet);
  s.packets.insert(s.packets.begin(), packet);
  if (packet.IsRequest && !ahead_.empty()) takeWaiting();
  DecoderResponse r;
  try {
    TcpReader reader(s);
    r = callHandler(packet.IsRequest, packet.Timestamp, &reader);
  } catch (...) {
    dropViews(s);
    throw;
  }
  // A request answered DecoderStop is dropped as well.
  if (r != DecoderDone && !(packet.IsRequest && r == DecoderStop)) own(s);
  return r;
}

tcpConnection::pushResult tcpConnection::pushPacket(const TcpPacket& packet) {
  pushResult r = pushStep(packet);
  // The usual step: nothing held before or after, no buffer to give back.
  if (held_ == 0 && request.packets.capacity() == 0 && response.packets.capacity() == 0 &&
      ahead_.capacity() == 0) {
    return r;
  }
  // Held data that reached a bound is gone: nothing stays pending.
  if (account()) r.pending = false;
  releaseEmpty();
  return r;
}

[[gnu::always_inline]] inline tcpConnection::pushResult tcpConnection::pushStep(
    const TcpPacket& packet) {
  if (!handler_) return {};
  // A segment without payload or SYN carries nothing to reassemble (the
  // sniffer never passes one); keeping it out keeps every buffered segment
  // non-empty.
  if (packet.Payload.empty() && !isSyn(packet)) return {};
  if (packet.Timestamp > latestTime_) latestTime_ = packet.Timestamp;

  const bool isReq = packet.IsRequest;
  // Buffered counts as the segment found them, for the discarded-reply line.
  size_t n = (isReq ? request : response).packets.size();
  const size_t m = (isReq ? response : request).packets.size();
  // A request segment at its place in the client's byte stream, or a reply
  // to request bytes seen: the exchange may turn, but the request stream
  // goes on, with whatever of it is held and the handler's place in it.
  const bool inStream = !isSyn(packet) && (isReq ? byPosition(packet) : replyInStep(packet));
  const bool turned = turns(packet);
  if (turned) {
    if (inStream) {
      turnInStream(packet);
    } else {
      turn(packet);
      if (isReq) skipAcknowledged(response.lastAck);
    }
  }
  const bool ordered = isReq && !isSyn(packet) && byPosition(packet);
  size_t e = 0;
  if (!turned || (isReq && inStream)) {
    if (isReq && !ordered && !isSyn(packet)) {
      // A segment far from the stream position is handled as if there were
      // none; whatever waited behind a gap then waits in the buffer, and
      // the handler hears of the jump before it reads on.
      if (requestNextKnown_ && request.packets.empty()) requestGap_ = true;
      waitingIntoBuffer();
    }
    std::optional<size_t> at = position(packet, ordered, n);
    if (!at) return {};
    e = *at;
  } else if (ordered && !ahead_.empty()) {
    // A turn keeps the segments waiting behind a gap, and the limit counts
    // them: the same room-making rules apply before one more waits.
    const int64_t limit = StreamLengthLimit.load(std::memory_order_relaxed);
    if (limit != 0 && static_cast<int64_t>(requestSegments()) >= limit &&
        !position(packet, ordered, n)) {
      return {};
    }
  }
  if (isSyn(packet)) return pushSyn(packet);
  if (!isReq) return pushReply(packet, e, n, m);
  if (ordered) return pushOrdered(packet);
  return pushRequest(packet, e);
}

bool tcpConnection::replyInStep(const TcpPacket& packet) const {
  // It acknowledges no request byte that was not seen: a reply to commands
  // taken in, though the client may have written more since.
  if (nextSequenceNumber == 0) return false;
  const int32_t d = seqDistance(packet.AckSeq, nextSequenceNumber);
  return d >= 0 && d <= static_cast<int32_t>(kReorderWindow);
}

[[gnu::always_inline]] inline void tcpConnection::turnInStream(const TcpPacket& packet) {
  if (packet.IsRequest) {
    // The client writes on after a reply (nothing of a reply is decoded).
    // Commands that waited for a reply not seen end untimed, as at any
    // turn; the request bytes held stay where they are.
    skipAcknowledged(response.lastAck);
    endReply(!processingResponse);
    request.lastAck = packet.AckSeq;
    return;
  }
  // A reply while the client may still be writing: the commands complete
  // so far are shown to the handler first, so that this reply ends them,
  // and a command still arriving stays to be completed by the request
  // segments that follow. The bytes it acknowledges that were never seen
  // will not come.
  if (!response.packets.empty()) endReply(true);
  skipAcknowledged(packet.AckSeq);
  showRequest();
  response.lastAck = packet.AckSeq;
  response.lastSeq = packet.Seq;
}

void tcpConnection::endReply(bool untimed) {
  const bool held = !response.packets.empty();
  if (held) flushAll(false, true);
  if (held || untimed) handler_->OnResponse(flushTime(false), nullptr);
  response.packets.clear();
  processingResponse = false;
}

std::optional<DecoderResponse> tcpConnection::showRequest() {
  tcpStream& s = request;
  if (!requestUnshown_ || s.packets.empty() || s.packets.front().Payload.empty()) {
    return std::nullopt;
  }
  TcpReader reader(s);
  const PayloadCounts stats = reader.PayloadStats();
  if (stats.readablePackets == 0) return std::nullopt;
  // As a flush stamps its call: with the last readable segment's time.
  return callHandler(true, s.packets[stats.readablePackets - 1].Timestamp, &reader);
}

void tcpConnection::skipAcknowledged(uint32_t acked) {
  // The server acknowledged request bytes up to `acked`: bytes before it
  // that were never captured will not come, so nothing waits for them.
  // Each gap up to there is given up in turn; the segments waiting between
  // them were captured and stay.
  if (!requestNextKnown_ || acked == 0) return;
  if (seqDistance(requestNext_, acked) > static_cast<int32_t>(kReorderWindow)) return;
  while (requestNextKnown_ && seqGreater(acked, requestNext_)) {
    const bool waitingFirst = !ahead_.empty() && seqLess(ahead_.front().Seq, acked);
    crossGap(waitingFirst ? ahead_.front().Seq : acked);
  }
}

bool tcpConnection::turns(const TcpPacket& packet) const {
  const tcpStream& s = packet.IsRequest ? request : response;
  const tcpStream& o = packet.IsRequest ? response : request;
  return !o.packets.empty() || s.lastAck != packet.AckSeq ||
         (packet.IsRequest && processingResponse);
}

[[gnu::always_inline]] inline void tcpConnection::turn(const TcpPacket& packet) {
  const bool isReq = packet.IsRequest;
  tcpStream& s = isReq ? request : response;
  tcpStream& o = isReq ? response : request;
  bool& processing = processingResponse;
  const size_t n = s.packets.size();
  const size_t m = o.packets.size();
  if (m == 0 && n == 0) {
    if (isReq && !processing) {
      pushFIN(finTime::lastSegment, finScope::both);
      handler_->OnReset();
    } else if (isReq) {
      handler_->OnReset();
    } else if (processing && s.lastAck != packet.AckSeq) {
      pushFIN(finTime::lastSegment, finScope::both);
      handler_->OnReset();
    }
    processing = false;
  } else {
    // A first reply that acknowledges exactly the buffered request bytes
    // flushes only the request: the reply itself is still to come.
    bool requestOnly = false;
    if (!isReq && n == 0 && !processing) {
      if (s.lastAck == 0) {
        requestOnly = true;
      } else if (seqGreater(packet.AckSeq, s.lastAck)) {
        TcpReader r(o);
        requestOnly = packet.AckSeq - s.lastAck == r.RemainingBytes();
      }
    }
    pushFIN(finTime::lastSegment, requestOnly ? finScope::requestOnly : finScope::both);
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
}

std::optional<size_t> tcpConnection::position(const TcpPacket& packet, bool ordered, size_t& n) {
  const bool isReq = packet.IsRequest;
  tcpStream& s = isReq ? request : response;
  tcpStream& o = isReq ? response : request;
  const int64_t limit = StreamLengthLimit.load(std::memory_order_relaxed);
  // The limits count the segments waiting behind a gap too.
  auto full = [&] {
    return limit != 0 &&
           static_cast<int64_t>(isReq ? requestSegments() : s.packets.size()) >= limit;
  };
  n = s.packets.size();
  // The readable data goes first; a gap is given up only when that does
  // not make room. What the handler could not use from it is lost (a
  // command longer than the limit), and counted.
  int64_t lost = 0;
  auto flushHead = [&] {
    if (limit > 0 && !s.packets.empty() && !s.packets.front().Payload.empty()) {
      flushPartial(isReq, true, true, false, &lost);
    }
  };
  if (full() && isReq && limit > 0) {
    // A command in more segments than the limit is not lost: what the
    // handler has not seen is shown, and the rest is joined into fewer
    // segments, the byte bounds holding it as before.
    showRequest();
    if (full()) joinRequest(static_cast<size_t>(limit));
  }
  if (full()) flushHead();
  while (isReq && !ahead_.empty() && full()) {
    crossGap(ahead_.front().Seq, &lost);
    flushHead();
  }
  if (lost > 0) limitDrop(lost);
  n = s.packets.size();
  if (n > 0 && limit != 0 && static_cast<int64_t>(n) >= limit) {
    // Overloaded: give up the buffered bytes; the next flush drops the
    // buffer with one call without a reader.
    if (!s.packets.front().Payload.empty()) {
      int64_t lost = 0;
      for (TcpPacket& p : s.packets) {
        lost += static_cast<int64_t>(p.Payload.size());
        stripPayload(p);
      }
      limitDrop(lost);
    }
    if (isReq) forgetPosition();
    return std::nullopt;
  }
  if (ordered) {
    s.lastSeq = packet.Seq;
    return 0;
  }
  if (n == 0) {
    if (s.lastSeq != 0 && packet.Seq == s.lastSeq) return std::nullopt;  // duplicate
    s.lastSeq = packet.Seq;
    return 0;
  }
  if (seqGreater(packet.Seq, s.packets.back().Seq)) {
    s.lastSeq = packet.Seq;
    return n;
  }
  auto it = std::partition_point(s.packets.begin(), s.packets.end(),
                                 [&](const TcpPacket& p) { return seqLess(p.Seq, packet.Seq); });
  if (it != s.packets.end() && it->Seq == packet.Seq) return std::nullopt;  // duplicate
  const size_t e = static_cast<size_t>(it - s.packets.begin());
  if (e == 0) {
    // Before the head: the stream restarted, somewhere in it.
    pushFIN(finTime::none, finScope::both);
    handler_->OnClear();
    requestGap_ = true;
    requestTold_ = false;
    processingResponse = false;
    o.packets.clear();
    nextSequenceNumber = 0;
  }
  return e;
}

tcpConnection::pushResult tcpConnection::pushSyn(const TcpPacket& packet) {
  pushFIN(finTime::none, finScope::both);
  handler_->OnClear();
  processingResponse = false;
  // The client's stream starts here: its first byte follows the client's
  // SYN, which the server's SYN-ACK acknowledges.
  if (packet.IsRequest) {
    nextSequenceNumber = packet.Seq + 1;
    requestNext_ = packet.Seq + 1;
    requestNextKnown_ = true;
    requestGap_ = false;
  } else if ((packet.Flags & pcap::pkt::kFlagACK) != 0) {
    requestNext_ = packet.AckSeq;
    requestNextKnown_ = true;
    requestGap_ = false;
  }
  requestTold_ = false;
  return {};
}

[[gnu::always_inline]] inline void tcpConnection::requestTaken(const TcpPacket& packet) {
  response.packets.clear();
  processingResponse = false;
  const uint32_t end = endOf(packet);
  if (nextSequenceNumber == 0 || seqGreater(end, nextSequenceNumber)) nextSequenceNumber = end;
}

tcpConnection::pushResult tcpConnection::pushRequest(const TcpPacket& packet, size_t e) {
  tcpStream& s = request;
  e = std::min(e, s.packets.size());
  // The stream position follows a head, or a segment that continues it.
  if (e == 0) {
    requestNext_ = endOf(packet);
    requestNextKnown_ = true;
  } else if (requestNextKnown_ && packet.Seq == requestNext_) {
    requestNext_ = endOf(packet);
  } else {
    requestNextKnown_ = false;
  }
  pushResult res;
  std::optional<DecoderResponse> r = place(s, e, packet);
  if (r && (*r == DecoderDone || *r == DecoderStop)) {
    s.packets.clear();
    res.stop = *r == DecoderStop;
  } else {
    res.pending = true;
  }
  requestTaken(packet);
  return res;
}

bool tcpConnection::byPosition(const TcpPacket& packet) const {
  if (!requestNextKnown_) return false;
  const int32_t d = seqDistance(requestNext_, packet.Seq);
  return d >= -static_cast<int32_t>(kReorderWindow) && d <= static_cast<int32_t>(kReorderWindow);
}

[[gnu::always_inline]] inline tcpConnection::pushResult tcpConnection::pushOrdered(
    const TcpPacket& packet) {
  const int32_t d = seqDistance(requestNext_, packet.Seq);
  if (d > 0) {
    // Ahead of the next expected byte: it waits behind the gap.
    waitBehindGap(packet);
    requestTaken(packet);
    return {true, false};
  }
  if (d < 0 && seqDistance(requestNext_, endOf(packet)) <= 0) {
    // Every byte was taken before: a retransmission.
    return {!request.packets.empty() || !ahead_.empty(), false};
  }
  // At the next expected byte, or reaching past it: only its new bytes
  // count, so the handler never reads a byte twice.
  if (d < 0) {
    TcpPacket trimmed = packet;
    trimmed.Payload.remove_prefix(requestNext_ - packet.Seq);
    trimmed.Seq = requestNext_;
    return takeOrdered(trimmed, packet);
  }
  return takeOrdered(packet, packet);
}

[[gnu::always_inline]] inline tcpConnection::pushResult tcpConnection::takeOrdered(
    const TcpPacket& p, const TcpPacket& packet) {
  const size_t e = request.packets.size();
  requestNext_ = endOf(p);
  pushResult res;
  std::optional<DecoderResponse> r = place(request, e, p);
  // Behind a command still arriving: the handler reads on with the bytes
  // that continue it, whether or not a reply comes between.
  if (!r && e > 0) r = showRequest();
  if (r && (*r == DecoderDone || *r == DecoderStop)) {
    request.packets.clear();
    res.stop = *r == DecoderStop;
    res.pending = !res.stop && !ahead_.empty();
  } else {
    res.pending = true;
  }
  requestTaken(packet);
  return res;
}

void tcpConnection::waitBehindGap(TcpPacket p) {
  uint32_t end = endOf(p);
  auto it = std::partition_point(ahead_.begin(), ahead_.end(),
                                 [&](const TcpPacket& q) { return seqLess(q.Seq, p.Seq); });
  if (it != ahead_.begin()) {
    const uint32_t prevEnd = endOf(*(it - 1));
    if (seqDistance(p.Seq, prevEnd) > 0) {
      if (seqDistance(end, prevEnd) >= 0) return;  // held already
      p.Payload.remove_prefix(prevEnd - p.Seq);
      p.Seq = prevEnd;
    }
  }
  // Waiting segments that this one holds whole give way to it (a longer
  // retransmission); one that reaches into it keeps its bytes.
  auto last = it;
  while (last != ahead_.end() && seqDistance(endOf(*last), end) >= 0) ++last;
  it = ahead_.erase(it, last);
  if (it != ahead_.end() && seqLess(it->Seq, end)) {
    p.Payload = p.Payload.substr(0, it->Seq - p.Seq);
    end = endOf(p);
  }
  if (p.Payload.empty()) return;
  ahead_.insert(it, p.Saved ? std::move(p) : p.Clone());
}

void tcpConnection::takeWaiting() {
  size_t k = 0;
  for (; k < ahead_.size(); ++k) {
    TcpPacket& w = ahead_[k];
    if (seqGreater(w.Seq, requestNext_)) break;              // still a gap
    if (seqDistance(requestNext_, endOf(w)) <= 0) continue;  // taken already
    if (w.Seq != requestNext_) {
      w.Payload.remove_prefix(requestNext_ - w.Seq);
      w.Seq = requestNext_;
    }
    requestNext_ = endOf(w);
    request.packets.push_back(std::move(w));
    requestUnshown_ = true;
  }
  ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<ptrdiff_t>(k));
}

void tcpConnection::joinRequest(size_t limit) {
  // Two neighbours that continue each other, the smallest such pair at a
  // time, become one: segments grow in powers of two, so a byte is copied
  // a few times however small the segments came.
  auto& p = request.packets;
  const size_t want = std::max<size_t>(limit / 2, 1);
  while (p.size() > want) {
    size_t best = p.size();
    size_t bestBytes = SIZE_MAX;
    for (size_t i = 0; i + 1 < p.size(); ++i) {
      if (p[i].Payload.empty() || endOf(p[i]) != p[i + 1].Seq) continue;
      const size_t bytes = p[i].Payload.size() + p[i + 1].Payload.size();
      if (bytes < bestBytes) {
        best = i;
        bestBytes = bytes;
      }
    }
    if (best == p.size()) return;
    auto storage = std::make_shared_for_overwrite<char[]>(bestBytes);
    std::memcpy(storage.get(), p[best].Payload.data(), p[best].Payload.size());
    std::memcpy(storage.get() + p[best].Payload.size(), p[best + 1].Payload.data(),
                p[best + 1].Payload.size());
    TcpPacket& j = p[best];
    j.Payload = std::string_view(storage.get(), bestBytes);
    j.storage = std::move(storage);
    j.Saved = true;
    // The later time, as a flush stamps the data it shows.
    j.Timestamp = p[best + 1].Timestamp;
    j.AckSeq = p[best + 1].AckSeq;
    p.erase(p.begin() + static_cast<ptrdiff_t>(best) + 1);
  }
}

void tcpConnection::waitingIntoBuffer() {
  if (ahead_.empty()) return;
  for (TcpPacket& w : ahead_) request.packets.push_back(std::move(w));
  ahead_.clear();
  requestUnshown_ = true;
}

void tcpConnection::crossGap(uint32_t to, int64_t* givenUp) {
  bool told = false;
  bool passed = false;
  tcpStream& s = request;
  // The buffer runs up to the next expected byte; the bytes from there to
  // `to` are the ones missing.
  const auto missing = static_cast<uint32_t>(seqDistance(requestNext_, to));
  PacketTime t = flushTime(true);
  if (!s.packets.empty() && !s.packets.front().Payload.empty()) {
    TcpReader reader(s);
    const PayloadCounts stats = reader.PayloadStats();
    if (stats.readablePackets > 0) {
      t = s.packets[stats.readablePackets - 1].Timestamp;
      if (requestUnshown_) callHandler(true, t, &reader);
    }
    if (!s.packets.empty()) {
      TcpReader again(s);
      passed = !requestGap_ && missing > 0 && handler_->OnRequestGap(t, &again, missing);
    }
  } else if (s.packets.empty() && !requestGap_ && !requestTold_ && missing > 0) {
    passed = handler_->OnRequestGap(t, nullptr, missing);
  }
  if (passed) {
    s.packets.clear();
    requestTold_ = false;
  } else if (!s.packets.empty()) {
    if (givenUp != nullptr) {
      for (const TcpPacket& p : s.packets) *givenUp += static_cast<int64_t>(p.Payload.size());
    }
    s.packets.clear();
    callHandler(true, t, nullptr);
    told = true;
  }
  // Told now, or told when it was last called and shown nothing since.
  if (!passed && !told && !requestTold_) requestGap_ = true;
  requestNext_ = to;
  requestNextKnown_ = true;
  if (!ahead_.empty()) takeWaiting();
}

void tcpConnection::forgetPosition() {
  requestNextKnown_ = false;
  ahead_.clear();
  // Whatever comes next may start anywhere in a command.
  requestGap_ = true;
}

[[gnu::always_inline]] inline tcpConnection::pushResult tcpConnection::pushReply(
    const TcpPacket& packet, size_t e, size_t n, size_t m) {
  tcpStream& s = response;
  e = std::min(e, s.packets.size());
  if (replyInStep(packet)) {
    const bool done = place(s, e, packet) == DecoderDone;
    if (done) s.packets.clear();
    processingResponse = true;
    return {!done || requestSegments() > 0, false};
  }

  // The reply does not belong to the request seen.
  if (n > 0) {
    log::Printf(
        "pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d "
        "cntOtherPackets=%d",
        nextSequenceNumber, packet.AckSeq, e, n, m);
  }
  pushFIN(finTime::lastSegment, finScope::both);
  handler_->OnReset();
  processingResponse = false;
  nextSequenceNumber = 0;
  return {};
}

partialSendStatus tcpConnection::sendPartialPayload(bool isRequest, bool force, bool withTime) {
  const partialSendStatus st = flushPartial(isRequest, force, withTime, force);
  account();
  releaseEmpty();
  return st;
}

partialSendStatus tcpConnection::flushPartial(bool isRequest, bool force, bool withTime,
                                              bool giveUpGap, int64_t* givenUp) {
  tcpStream& s = isRequest ? request : response;
  // Each round that gives up the readable packets while more wait goes on
  // with an unforced round without time; a later round's failure still
  // counts as progress.
  for (int depth = 0;; ++depth) {
    if (isRequest && s.packets.empty() && !ahead_.empty()) {
      // Segments behind a gap wait for it to fill until the gap rules give
      // it up: a forced flush, or more of them than an unforced one lets
      // wait. A round that just gave up data has told the handler.
      if (!giveUpGap && ahead_.size() <= kMaxWaitingBehindGap) {
        return depth == 0 ? partialSendFail : partialSendSent;
      }
      crossGap(ahead_.front().Seq);
    }
    if (s.packets.empty()) return partialSendCleared;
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
      if (stats.readablePackets > 0) {
        const TcpPacket& lastReadable = s.packets[stats.readablePackets - 1];
        if (withTime) t = lastReadable.Timestamp;
        // The handler is shown these bytes: the stream goes on after them,
        // also when that gives up a gap.
        const uint32_t runEnd = endOf(lastReadable);
        if (isRequest && (!requestNextKnown_ || seqGreater(runEnd, requestNext_))) {
          requestNext_ = runEnd;
          requestNextKnown_ = true;
        }
      }
      callHandler(isRequest, t, &reader);
    }
    processingResponse = !isRequest;
    const size_t total = stats.packetsLeft;
    const size_t waiting = isRequest ? ahead_.size() : 0;
    if (s.packets.size() != total) {
      return s.packets.empty() && waiting == 0 ? partialSendCleared : partialSendSent;
    }
    if (!force && total - stats.readablePackets + waiting <= kMaxWaitingBehindGap) {
      return depth == 0 ? partialSendFail : partialSendSent;
    }
    if (isRequest && waiting > 0 && total == stats.readablePackets &&
        (giveUpGap || waiting > kMaxWaitingBehindGap)) {
      // The buffer is the readable run and the gap behind it is given up:
      // the handler may pass over the bytes missing there.
      crossGap(ahead_.front().Seq, givenUp);
      force = false;
      withTime = false;
      continue;
    }
    const size_t dropped = std::min<size_t>(stats.readablePackets, total);
    if (givenUp != nullptr) {
      for (size_t i = 0; i < dropped; ++i) {
        *givenUp += static_cast<int64_t>(s.packets[i].Payload.size());
      }
    }
    s.packets.erase(s.packets.begin(), s.packets.begin() + dropped);
    callHandler(isRequest, t, nullptr);
    if (s.packets.empty() && (waiting == 0 || !(giveUpGap || waiting > kMaxWaitingBehindGap))) {
      return waiting == 0 ? partialSendCleared : partialSendSent;
    }
    force = false;
    withTime = false;
  }
}

void tcpConnection::flushAll(bool isRequest, bool withTime) {
  // Forced rounds always make progress, so this ends.
  while (sendPartialPayload(isRequest, true, withTime) != partialSendCleared) withTime = false;
}

void tcpConnection::pushFIN(finTime time, finScope scope) {
  const bool withTime = time == finTime::lastSegment;
  const bool hadRequest = requestSegments() > 0;
  if (hadRequest) flushAll(true, withTime);
  request.packets.clear();
  if (scope == finScope::both) {
    if (!hadRequest && !response.packets.empty()) flushAll(false, withTime);
    handler_->OnResponse(flushTime(false), nullptr);
  }
  response.packets.clear();
}

void tcpConnection::release() {
  handler_.reset();
  request = tcpStream{};
  response = tcpStream{};
  forgetPosition();
  ahead_.shrink_to_fit();
  account();
}

bool tcpConnection::stopSync() {
  uint32_t expected = connSync;
  if (!syncStatus.compare_exchange_strong(expected, connSyncStopped)) return false;
  dropBuffers();
  return true;
}

void tcpConnection::close() {
  uint32_t st = syncStatus.load();
  for (;;) {
    if (st == connSync || st == connSyncStopped) {
      try {
        if (handler_) {
          if (st == connSync) pushFIN(finTime::none, finScope::both);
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
      if (!syncStatus.compare_exchange_weak(st, connClosing)) continue;
      askToFinish();
      return;
    }
    // Finished by a fault on its worker: the finish slot still carries the
    // reference that keeps the connection alive behind the segments queued
    // before the fault, and is dropped there unread.
    if (st == connClosed && worker_ != nullptr) askToFinish();
    return;
  }
}

}  // namespace qm::proto::tcp::sniffer
