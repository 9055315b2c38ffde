// Cursor over one direction's buffered TCP segments, as protocol decoders
// read them.
//
// Readable data runs from the cursor through each next segment that
// continues the one before it (its Seq right after the previous segment's
// last byte, modulo 2^32); it stops at the end of the buffer, a gap or an
// overlap. The acknowledgement numbers play no part: a client that reads
// replies while it writes acknowledges more with each segment, and its
// bytes are one stream all the same. Every read that needs more than is
// readable fails with runtime::ErrEOF() and leaves the cursor where it was.
#pragma once

#include <cstdint>
#include <forward_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/pcap/pkt/pkt.h"
#include "runtime/error.h"

namespace qm::proto::tcp::sniffer {

using pcap::pkt::PacketTime;
using pcap::pkt::TcpPacket;

// One direction's buffer: segments ordered by Seq, each with a non-empty
// payload.
struct tcpStream {
  std::vector<TcpPacket> packets;
  uint32_t lastAck = 0;  // AckSeq of the segment that began the current run
  uint32_t lastSeq = 0;  // Seq of the segment last taken in
};

// A saved reader position; prints as "{packetIx packetOffset}".
struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;

  void Reset() { *this = Offset{}; }
  std::string String() const;
  friend bool operator==(const Offset&, const Offset&) = default;
};

// Result of TcpReader::PayloadStats.
struct PayloadCounts {
  uint32_t packetsLeft = 0;      // packets from the cursor on, not counting one it has finished
  uint32_t readablePackets = 0;  // of those, the ones in the readable run
  uint32_t readableBytes = 0;
  friend bool operator==(const PayloadCounts&, const PayloadCounts&) = default;
};

// A reader lives for one handler call only: afterwards its stream may be
// trimmed, extended or dropped. Handlers keep positions as Offset values.
//
// Views returned by the reads point into the segments' payloads when the
// bytes lie in one segment, else into a copy the reader owns. They stay
// valid until the reader is destroyed, or until TrimAndSave/Clear drop the
// segments they point into.
class TcpReader {
 public:
  explicit TcpReader(tcpStream& stream) : stream_(&stream) {}
  TcpReader(const TcpReader&) = delete;
  TcpReader& operator=(const TcpReader&) = delete;

  // The next readable byte.
  runtime::Result<uint8_t> ReadByte() {
    // Most bytes lie inside the cursor's packet: that case stays inline.
    const auto& p = stream_->packets;
    if (ix_ < p.size() && offset_ < p[ix_].Payload.size()) {
      return static_cast<uint8_t>(p[ix_].Payload[offset_++]);
    }
    return readByteAcross();
  }

  // Fills the whole buffer and moves past it. When fewer bytes are readable
  // the buffer gets those, *copied (when given) their count, the cursor
  // stays and the result is ErrEOF(). On success *copied is the size.
  runtime::Result<size_t> Read(std::span<char> buffer, size_t* copied = nullptr);

  // The next n bytes, moving past them; all or nothing. Copies only when the
  // bytes span segments, and only once they are known to be readable.
  runtime::Result<std::string_view> ReadView(size_t n);

  // The bytes up to and including the first `delimiter`.
  runtime::Result<std::string_view> ReadBytes(char delimiter);

  // The bytes up to and including the first occurrence of `sequence`; an
  // empty sequence gives an empty result and does not move.
  runtime::Result<std::string_view> ReadMultiBytes(std::string_view sequence);

  // As ReadMultiBytes, without the sequence at the end.
  runtime::Result<std::string_view> ReadMultiBytesStripped(std::string_view sequence);

  // Moves past up to n readable bytes without copying them; gives how many.
  size_t Skip(size_t n);

  // The readable bytes from the cursor to the end of the cursor's packet
  // (of the next packet when the cursor's is finished and the next one
  // continues it); empty at the end of the readable data. A decoder can
  // scan them in place and move past what it took with Advance.
  std::string_view Peek() const {
    const auto& p = stream_->packets;
    if (ix_ < p.size() && offset_ < p[ix_].Payload.size()) {
      return std::string_view(p[ix_].Payload).substr(offset_);
    }
    return peekNext();
  }
  // Moves past n bytes of Peek(); a fault for more than Peek() holds.
  void Advance(size_t n) {
    const auto& p = stream_->packets;
    // Within the cursor's packet, the usual case, without a call.
    if (ix_ < p.size() && offset_ < p[ix_].Payload.size() && n <= p[ix_].Payload.size() - offset_) {
      offset_ += static_cast<uint32_t>(n);
      return;
    }
    advanceNext(n);
  }
  // Whether any byte is readable (RemainingBytes() != 0, without the walk
  // in the usual case).
  bool HasReadable() const { return !Peek().empty() || RemainingBytes() != 0; }

  // Number of readable bytes (walks the readable run on each call; a
  // cursor in the last packet, the usual case, is counted inline).
  uint32_t RemainingBytes() const {
    const auto& p = stream_->packets;
    if (ix_ + size_t{1} == p.size()) {
      const size_t len = p[ix_].Payload.size();
      return offset_ < len ? static_cast<uint32_t>(len - offset_) : 0;
    }
    return PayloadStats().readableBytes;
  }
  PayloadCounts PayloadStats() const;

  // GetSrc of the stream's first packet; a fault on an empty stream.
  std::string GetOrigin() const;

  // The capture time of the segment that holds the next readable byte (of
  // the cursor's segment when none is readable); the zero time on an empty
  // stream.
  PacketTime Timestamp() const;

  // Drops the packets before the cursor's packet and gives the cursor,
  // whose packetIx is then 0.
  Offset TrimAndSave();

  // Drops every packet of the stream and puts the cursor at (0, 0).
  void Clear();

  // Moves the cursor to a saved position; a position outside the stream is
  // a fault.
  void Load(Offset offset);

  // The cursor, for a decoder that puts it back with Load.
  Offset Position() const { return Offset{ix_, offset_}; }
  // Bytes from an earlier position of the cursor to the cursor (constant
  // time within one packet).
  size_t BytesSince(Offset from) const {
    if (from.packetIx == ix_) return offset_ - from.packetOffset;
    return bytesAcross(from);
  }
  uint32_t ix() const { return ix_; }
  uint32_t offset() const { return offset_; }

 private:
  struct Walk {
    uint32_t ix;
    uint32_t offset;
    size_t count;
  };
  // Walks up to n readable bytes from the cursor, copying them to `out`
  // when given; gives the position after them and the count.
  Walk walk(size_t n, char* out) const;
  // Distance from the cursor to the first `c` at or after the search
  // position, within the readable data; sets the packet and offset found.
  bool findByte(uint32_t fromIx, uint32_t fromOffset, char c, size_t& distance, uint32_t& foundIx,
                uint32_t& foundOffset) const;
  // Peek when the cursor's packet is finished.
  std::string_view peekNext() const;
  // Advance past a finished packet (or a fault).
  void advanceNext(size_t n);
  // ReadByte past the cursor's packet.
  runtime::Result<uint8_t> readByteAcross();
  // Reads n bytes known to be readable as a view.
  std::string_view take(size_t n);
  bool continues(size_t j) const;  // packet j + 1 continues packet j
  size_t bytesAcross(Offset from) const;

  tcpStream* stream_;
  uint32_t ix_ = 0;
  uint32_t offset_ = 0;
  // Backing for views that span segments; stable, and free while unused.
  std::forward_list<std::string> copies_;
};

}  // namespace qm::proto::tcp::sniffer
