// Arbitrary request bytes, cut into segments at points the input chooses,
// through the RESP decoder and the connection handler (alone and behind the
// reassembly). Nothing may crash, hang or grow without bound, and the
// decoder's fast paths answer as the byte-wise one on the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "proto/redis/conn.h"
#include "proto/redis/resp.h"
#include "proto/redis/resp_test_util.h"
#include "proto/tcp/sniffer/reassembly/reassembly.h"

namespace {

using namespace qm;
using proto::pcap::pkt::TcpPacket;
using proto::redis::RespMessage;
using proto::tcp::sniffer::TcpReader;
using proto::tcp::sniffer::tcpStream;

void check(bool ok) {
  if (!ok) std::abort();
}

class NullWriter : public log::Writer {
 public:
  runtime::Result<size_t> Write(std::string_view line) override { return line.size(); }
};

// One input cut into chunks: a control byte (low 7 bits: length, high bit:
// a flag the caller reads), then up to that many bytes.
struct Chunk {
  std::string bytes;
  bool flag;
  uint8_t ctl;
};

std::vector<Chunk> cut(const uint8_t* data, size_t size) {
  std::vector<Chunk> out;
  size_t i = 0;
  while (i < size) {
    const uint8_t ctl = data[i++];
    const size_t n = std::min<size_t>(ctl & 0x7F, size - i);
    out.push_back(
        {std::string(reinterpret_cast<const char*>(data + i), n), (ctl & 0x80) != 0, ctl});
    i += n;
  }
  return out;
}

TcpPacket segment(const std::string& bytes, uint32_t seq, uint32_t ack, bool request) {
  TcpPacket p;
  p.IsIPv4 = true;
  p.SrcAddr0 = request ? 0x0100007F : 0x0200007F;
  p.DstAddr0 = request ? 0x0200007F : 0x0100007F;
  p.Source = request ? 40000 : 6379;
  p.Dest = request ? 6379 : 40000;
  p.Seq = seq;
  p.AckSeq = ack;
  p.Flags = proto::pcap::pkt::kFlagACK;
  p.IsRequest = request;
  p.Payload = bytes;
  return p;
}

// The decoder over all chunks at once, a flag marking a gap before a chunk:
// every decode either moves forward or leaves the cursor where it was.
void decodeAll(const std::vector<Chunk>& chunks) {
  tcpStream s;
  uint32_t seq = 1;
  std::string joined;
  for (const Chunk& c : chunks) {
    if (c.bytes.empty()) continue;
    check(proto::redis::CompareFastPaths(c.bytes).fault.empty());
    joined += c.bytes;
    if (c.flag) seq += 3;
    s.packets.push_back(segment(c.bytes, seq, 9, true));
    seq += static_cast<uint32_t>(c.bytes.size());
  }
  check(proto::redis::CompareFastPaths(joined).fault.empty());
  TcpReader r(s);
  RespMessage m, slow;
  while (r.RemainingBytes() > 0) {
    const auto before = r.Position();
    const uint32_t left = r.RemainingBytes();
    // The byte-wise decoder alone must agree with the in-place one.
    const auto slowKind = proto::redis::DecodeMsgByteWise(r, slow);
    const auto slowAfter = r.Position();
    r.Load(before);
    const auto kind = proto::redis::DecodeMsg(r, m);
    check(kind == slowKind && r.Position() == slowAfter);
    check(kind == proto::redis::MSG_LONG ||
          proto::redis::ToPacket(m) == proto::redis::ToPacket(slow));
    if (kind == proto::redis::MSG_INCOMPLETE) {
      check(r.Position() == before);
      break;
    }
    if (kind == proto::redis::MSG_CORRUPT) {
      check(r.Position() == before);
      check(r.ReadByte().has_value());  // skip a byte and try again
      continue;
    }
    check(r.RemainingBytes() < left);
    check(m.Nodes().size() <= left);
    (void)proto::redis::ToPacket(m);
  }
}

size_t drain(proto::redis::QueryEventChan& ch) {
  size_t n = 0;
  while (ch.TryRecv()) ++n;
  return n;
}

const auto kT0 = proto::pcap::pkt::PacketTime(std::chrono::seconds(1700000000));

// The handler as the reassembly calls it on a request buffer that keeps
// what the handler leaves; the flag of a chunk sends a reply (or, with the
// chunk empty, a reset or a clear) before the chunk is added.
void handlerAlone(const std::vector<Chunk>& chunks,
                  const std::shared_ptr<proto::redis::QueryEventChan>& ch) {
  proto::redis::RedisConnectionState h(ch);
  h.OnClear();
  tcpStream s;
  std::deque<std::string> owned;
  uint32_t seq = 1;
  size_t fed = 0;
  auto t = kT0;
  for (const Chunk& c : chunks) {
    t += std::chrono::microseconds(c.ctl);
    if (c.flag) {
      // Pending data is given up only after a call without a reader, as
      // the reassembly does.
      if (!s.packets.empty()) {
        h.OnRequest(t, nullptr);
        s.packets.clear();
      }
      switch (c.ctl % 4) {
        case 0:
          h.OnResponse(t, nullptr);
          break;
        case 1:
          h.OnReset();
          break;
        case 2:
          h.OnClear();
          break;
        default:
          h.OnRequest(proto::pcap::pkt::PacketTime{}, nullptr);
          break;
      }
      drain(*ch);
    }
    if (c.bytes.empty()) continue;
    owned.push_back(c.bytes);
    s.packets.push_back(segment(owned.back(), seq, 9, true));
    seq += static_cast<uint32_t>(c.bytes.size());
    fed += c.bytes.size();
    TcpReader r(s);
    // A flush without a time now and then.
    const auto resp = h.OnRequest((c.ctl & 0x40) ? proto::pcap::pkt::PacketTime{} : t, &r);
    if (resp != proto::tcp::sniffer::DecoderNeedMore) s.packets.clear();
    check(h.PendingEvents() <= fed);
  }
  h.OnClear();
  check(h.PendingEvents() == 0);
  drain(*ch);
}

// Behind the reassembly: flagged chunks are replies that acknowledge the
// request bytes sent so far.
void behindReassembly(const std::vector<Chunk>& chunks,
                      const std::shared_ptr<proto::redis::QueryEventChan>& ch) {
  auto h = std::make_unique<proto::redis::RedisConnectionState>(ch);
  h->OnClear();
  proto::tcp::sniffer::tcpConnection conn(1, std::move(h));
  uint32_t cseq = 1000, sseq = 5000;
  auto t = kT0;
  for (const Chunk& c : chunks) {
    if (c.bytes.empty()) continue;
    t += std::chrono::microseconds(c.ctl);
    const bool request = !c.flag;
    TcpPacket p =
        request ? segment(c.bytes, cseq, sseq, true) : segment(c.bytes, sseq, cseq, false);
    p.Timestamp = t;
    (request ? cseq : sseq) += static_cast<uint32_t>(c.bytes.size());
    conn.pushPacket(p);  // the record views `c`; whatever stays buffered is cloned
    drain(*ch);
  }
  conn.close();
  drain(*ch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    log::SetOutput(std::make_shared<NullWriter>());
    log::SetLevel(log::kDebug);  // the debug lines run too
    return true;
  }();
  (void)once;
  // Events are drained after every call; a queue this large never fills
  // from one input of this size, so a put never waits.
  if (size > 100000) return 0;
  static const auto ch = runtime::MakeTicketChan<proto::query::QueryEventPtr>(1 << 16);
  const std::vector<Chunk> chunks = cut(data, size);
  decodeAll(chunks);
  handlerAlone(chunks, ch);
  behindReassembly(chunks, ch);
  return 0;
}
