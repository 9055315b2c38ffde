/*
 * Implements TcpReader's cursor over the packets of a tcpStream. The private walk and findByte
 * scan the readable run from a position and stop at the end of the buffer or where continues says
 * the next Seq does not follow. The reads that can fail use them first to learn whether enough
 * bytes are readable, and only then move ix_ and offset_, so a failed read leaves the cursor
 * unmoved. take serves bytes already known to be readable, as a view into one payload or as a copy
 * kept in copies_. TrimAndSave, Clear and Load reshape the stream or reposition the cursor.
 */
#include "proto/tcp/sniffer/stream/reader.h"

#include <algorithm>
#include <cstring>

#include "runtime/fault.h"
#include "runtime/format.h"

namespace qm::proto::tcp::sniffer {

std::string Offset::String() const { return runtime::Format("{%d %d}", packetIx, packetOffset); }

bool TcpReader::continues(size_t j) const {
  const auto& p = stream_->packets;
  // The caller must ensure j + 1 is in range. The uint32_t sum wraps modulo 2^32, so a 2-byte
  // segment at Seq 0xFFFFFFFE is continued by Seq 0.
  return p[j + 1].Seq == p[j].Seq + static_cast<uint32_t>(p[j].Payload.size());
}

TcpReader::Walk TcpReader::walk(size_t n, char* out) const {
  const auto& p = stream_->packets;
  // Starts at the cursor. A packet that gives no bytes does not update the position, so a read
  // that ends exactly at a payload's end leaves offset equal to that payload's size instead of
  // moving to (next, 0).
  Walk w{ix_, offset_, 0};
  if (ix_ >= p.size() || n == 0) return w;
  size_t j = ix_;
  size_t from = offset_;
  for (;;) {
    std::string_view pay = p[j].Payload;
    size_t take = std::min(pay.size() - from, n - w.count);
    if (take > 0) {
      if (out != nullptr) std::memcpy(out + w.count, pay.data() + from, take);
      w.count += take;
      w.ix = static_cast<uint32_t>(j);
      w.offset = static_cast<uint32_t>(from + take);
    }
    if (w.count == n || j + 1 >= p.size() || !continues(j)) return w;
    ++j;
    from = 0;
  }
}

std::string_view TcpReader::take(size_t n) {
  const auto& p = stream_->packets;
  if (n == 0) return {};
  // Skip a finished packet so a run that lies wholly in the next one is
  // served without a copy.
  uint32_t i = ix_;
  uint32_t o = offset_;
  // Needs n readable bytes, so when this packet is finished a continuing next packet exists.
  // Example: payloads "abc" and "defg" with the cursor at {0, 3}: take(2) gives the view "de" and
  // moves the cursor to {1, 2}.
  if (o == p[i].Payload.size()) {
    ++i;
    o = 0;
  }
  std::string_view view;
  Walk w;
  if (p[i].Payload.size() - o >= n) {
    view = p[i].Payload.substr(o, n);
    w = Walk{i, static_cast<uint32_t>(o + n), n};
  } else {
    // Strings in a forward_list never move when more are added, so views handed out earlier stay
    // valid.
    std::string& buf = copies_.emplace_front(n, '\0');
    w = walk(n, buf.data());
    view = buf;
  }
  ix_ = w.ix;
  offset_ = w.offset;
  return view;
}

runtime::Result<uint8_t> TcpReader::readByteAcross() {
  char c;
  Walk w = walk(1, &c);
  if (w.count != 1) return runtime::Fail(runtime::ErrEOF());
  ix_ = w.ix;
  offset_ = w.offset;
  return static_cast<uint8_t>(c);
}

std::string_view TcpReader::peekNext() const {
  const auto& p = stream_->packets;
  if (ix_ + size_t{1} >= p.size() || !continues(ix_)) return {};
  return p[ix_ + 1].Payload;
}

void TcpReader::advanceNext(size_t n) {
  if (n == 0) return;
  const auto& p = stream_->packets;
  // Peek() is empty past the end or at a gap, so any nonzero n there is a fault.
  if (n > Peek().size()) {
    runtime::Panicf("Advance(%d) past the %d bytes of the packet", n, Peek().size());
  }
  if (offset_ < p[ix_].Payload.size()) {
    offset_ += static_cast<uint32_t>(n);
  } else {
    // The cursor's packet is finished, so Peek showed the next packet; the cursor lands inside it
    // at offset n.
    ++ix_;
    offset_ = static_cast<uint32_t>(n);
  }
}

runtime::Result<size_t> TcpReader::Read(std::span<char> buffer, size_t* copied) {
  Walk w = walk(buffer.size(), buffer.data());
  if (copied != nullptr) *copied = w.count;
  if (w.count != buffer.size()) return runtime::Fail(runtime::ErrEOF());
  ix_ = w.ix;
  offset_ = w.offset;
  return w.count;
}

size_t TcpReader::Skip(size_t n) {
  const Walk w = walk(n, nullptr);
  if (w.count > 0) {
    ix_ = w.ix;
    offset_ = w.offset;
  }
  return w.count;
}

runtime::Result<std::string_view> TcpReader::ReadView(size_t n) {
  // This walk copies nothing; it only confirms the bytes exist, because take assumes they do.
  if (n > 0 && walk(n, nullptr).count != n) return runtime::Fail(runtime::ErrEOF());
  return take(n);
}

bool TcpReader::findByte(uint32_t fromIx, uint32_t fromOffset, char c, size_t& distance,
                         uint32_t& foundIx, uint32_t& foundOffset) const {
  const auto& p = stream_->packets;
  if (fromIx >= p.size()) return false;
  size_t j = fromIx;
  size_t from = fromOffset;
  for (;;) {
    std::string_view pay = p[j].Payload;
    if (from < pay.size()) {
      const void* hit = std::memchr(pay.data() + from, c, pay.size() - from);
      if (hit != nullptr) {
        size_t at = static_cast<const char*>(hit) - pay.data();
        // Adds to the caller's running distance, which lets ReadMultiBytes resume the search after
        // a false start.
        distance += at - from;
        foundIx = static_cast<uint32_t>(j);
        foundOffset = static_cast<uint32_t>(at);
        return true;
      }
      distance += pay.size() - from;
    }
    if (j + 1 >= p.size() || !continues(j)) return false;
    ++j;
    from = 0;
  }
}

runtime::Result<std::string_view> TcpReader::ReadBytes(char delimiter) {
  size_t k = 0;
  uint32_t fi = 0;
  uint32_t fo = 0;
  if (!findByte(ix_, offset_, delimiter, k, fi, fo)) return runtime::Fail(runtime::ErrEOF());
  // k bytes come before the delimiter, and +1 includes the delimiter itself.
  return take(k + 1);
}

runtime::Result<std::string_view> TcpReader::ReadMultiBytes(std::string_view sequence) {
  const size_t n = sequence.size();
  if (n == 0) return std::string_view{};
  if (n == 1) return ReadBytes(sequence[0]);
  const auto& p = stream_->packets;
  size_t k = 0;  // distance from the cursor to the candidate
  uint32_t si = ix_;
  uint32_t so = offset_;
  for (;;) {
    uint32_t ci = 0;
    uint32_t co = 0;
    if (!findByte(si, so, sequence[0], k, ci, co)) return runtime::Fail(runtime::ErrEOF());
    // Compare the rest of the sequence with the readable bytes after the
    // candidate. A sequence that would run past the readable data cannot be
    // read whole whatever follows, so that is the end of the data.
    size_t j = ci;
    size_t o = co + 1;
    size_t m = 1;
    bool mismatch = false;
    while (m < n) {
      std::string_view pay = p[j].Payload;
      if (o < pay.size()) {
        if (pay[o] != sequence[m]) {
          mismatch = true;
          break;
        }
        ++o;
        ++m;
        continue;
      }
      if (j + 1 >= p.size() || !continues(j)) return runtime::Fail(runtime::ErrEOF());
      ++j;
      o = 0;
    }
    if (!mismatch) return take(k + n);
    // Counts the candidate byte and searches again just past it. Example "A\r\rX\r\n" with "\r\n":
    // the candidates at 1 and 2 mismatch, k ends at 4, and take(6) gives the whole string.
    k += 1;
    si = ci;
    so = co + 1;
  }
}

runtime::Result<std::string_view> TcpReader::ReadMultiBytesStripped(std::string_view sequence) {
  auto r = ReadMultiBytes(sequence);
  if (!r) return r;
  return r->substr(0, r->size() - sequence.size());
}

PayloadCounts TcpReader::PayloadStats() const {
  const auto& p = stream_->packets;
  PayloadCounts c;
  if (ix_ >= p.size()) return c;
  const size_t len = p[ix_].Payload.size();
  // A cursor at the end of its payload has finished that packet, so the packet is not counted.
  // Example: payloads of 4 and 3 bytes at {0, 4} give {1, 1, 3}.
  c.packetsLeft = static_cast<uint32_t>(p.size() - ix_) - (offset_ >= len ? 1 : 0);
  if (offset_ < len) {
    c.readablePackets = 1;
    c.readableBytes = static_cast<uint32_t>(len - offset_);
  }
  for (size_t j = ix_; j + 1 < p.size() && continues(j); ++j) {
    c.readablePackets++;
    c.readableBytes += static_cast<uint32_t>(p[j + 1].Payload.size());
  }
  return c;
}

std::string TcpReader::GetOrigin() const {
  if (stream_->packets.empty()) runtime::Panic("GetOrigin of a stream without packets");
  return stream_->packets.front().GetSrc();
}

size_t TcpReader::bytesAcross(Offset from) const {
  const auto& p = stream_->packets;
  size_t n = offset_;
  for (uint32_t j = from.packetIx; j < ix_ && j < p.size(); ++j) n += p[j].Payload.size();
  // Whole payloads from from.packetIx up to the cursor's packet, plus offset_, minus from's
  // offset. Example: from {0, 2} to {1, 1} with a 3-byte packet 0 gives 3 + 1 - 2 = 2.
  return n - from.packetOffset;
}

PacketTime TcpReader::Timestamp() const {
  const auto& p = stream_->packets;
  if (ix_ >= p.size()) return p.empty() ? PacketTime{} : p.back().Timestamp;
  // A finished packet's next readable byte is in the continuing packet. Behind a gap, the finished
  // packet's own time is kept.
  if (offset_ >= p[ix_].Payload.size() && ix_ + size_t{1} < p.size() && continues(ix_)) {
    return p[ix_ + 1].Timestamp;
  }
  return p[ix_].Timestamp;
}

Offset TcpReader::TrimAndSave() {
  auto& p = stream_->packets;
  if (ix_ > 0) {
    // Views into the erased payloads become invalid; the min keeps a cursor past the end from
    // erasing out of range.
    p.erase(p.begin(), p.begin() + std::min<size_t>(ix_, p.size()));
    ix_ = 0;
  }
  return Offset{ix_, offset_};
}

void TcpReader::Clear() {
  stream_->packets.clear();
  ix_ = 0;
  offset_ = 0;
}

void TcpReader::Load(Offset o) {
  const auto& p = stream_->packets;
  ix_ = o.packetIx;
  offset_ = o.packetOffset;
  // (size, 0) is the position after every packet and is accepted. Any other position must point
  // inside or at the end of an existing payload.
  if (ix_ == p.size() && offset_ == 0) return;
  if (ix_ >= p.size()) {
    runtime::Panicf("validateStream ix=%d > len(packets)=%d ; ofs=%d", ix_, p.size(), offset_);
  }
  if (offset_ > p[ix_].Payload.size()) {
    runtime::Panicf("validateStream ix=%d len(packets)=%d ; ofs=%d > len(payload)=%d", ix_,
                    p.size(), offset_, p[ix_].Payload.size());
  }
}

}  // namespace qm::proto::tcp::sniffer
