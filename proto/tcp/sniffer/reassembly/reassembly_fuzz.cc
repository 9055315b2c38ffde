// Random segment scripts against one synchronous connection whose handler
// reads and answers pseudo-randomly from the input. Checks: no crash, no
// hang, buffers never above the packet limit, a handler that resumes only
// from positions it saved never meets an invalid position, and no reader
// is ever handed over an empty stream. A second mode carves the segments
// from one true stream of self-checking lines and checks that the bytes the
// handler reads are that stream's: no line is ever made up from misplaced
// bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.h"
#include "proto/tcp/sniffer/reassembly/reassembly.h"
#include "runtime/fault.h"

namespace {

using namespace qm::proto::tcp::sniffer;

#define CHECK(c)        \
  do {                  \
    if (!(c)) {         \
      __builtin_trap(); \
    }                   \
  } while (0)

class FuzzHandler : public TcpConnectionHandler {
 public:
  explicit FuzzHandler(uint64_t seed) : rng_(seed | 1) {}

  void OnClear() override { saved_ = {}; }
  void OnConninfo(const qm::common::MetricAgentData&) override {}
  void OnReset() override { saved_ = {}; }
  DecoderResponse OnRequest(PacketTime, TcpReader* r) override { return call(0, r); }
  DecoderResponse OnResponse(PacketTime, TcpReader* r) override { return call(1, r); }

 private:
  uint32_t next() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return static_cast<uint32_t>(rng_);
  }

  DecoderResponse call(int dir, TcpReader* r) {
    if (r == nullptr) {
      saved_[dir].reset();
      return DecoderDone;
    }
    CHECK(r->PayloadStats().packetsLeft > 0);
    (void)r->GetOrigin();
    if (saved_[dir]) r->Load(*saved_[dir]);  // a fault here escapes and crashes
    saved_[dir].reset();
    for (uint32_t k = next() % 6; k > 0; --k) {
      const uint32_t before = r->RemainingBytes();
      const Offset at = r->Position();
      bool ok = true;
      switch (next() % 6) {
        case 0:
          ok = r->ReadByte().has_value();
          break;
        case 1:
          ok = r->ReadBytes('\n').has_value();
          break;
        case 2:
          ok = r->ReadMultiBytesStripped("\r\n").has_value();
          break;
        case 3: {
          std::string buf(next() % 40, '\0');
          ok = r->Read(buf).has_value();
          break;
        }
        case 4:
          ok = r->ReadView(next() % 40).has_value();
          break;
        case 5:
          (void)r->PayloadStats();
          break;
      }
      // A failed read leaves the cursor; a good one never reads more than
      // was readable.
      if (!ok) CHECK(r->Position() == at);
      CHECK(r->RemainingBytes() <= before);
    }
    switch (next() % 8) {
      case 0:
      case 1:
        r->Clear();
        return DecoderDone;
      case 2:
        return DecoderDone;
      case 3:
      case 4:
      case 5:
        saved_[dir] = r->TrimAndSave();
        return DecoderNeedMore;
      case 6:
        return DecoderNeedMore;
      default:
        return next() % 16 == 0 ? DecoderStop : DecoderNeedMore;
    }
  }

  uint64_t rng_;
  std::array<std::optional<Offset>, 2> saved_;
};

// Client 127.0.0.1:40000 to server 127.0.0.2:6379, or back.
void direct(TcpPacket& p, bool request) {
  p.IsRequest = request;
  p.SrcAddr0 = request ? 0x0100007f : 0x0200007f;
  p.DstAddr0 = request ? 0x0200007f : 0x0100007f;
  p.Source = request ? 40000 : 6379;
  p.Dest = request ? 6379 : 40000;
}

// Line n of the true stream: "L" six digits ":" eight hex digits of a hash
// of n, LF. Only line starts hold an "L".
constexpr size_t kLineLen = 17;
uint32_t lineHash(uint32_t n) {
  uint32_t h = n * 2654435761u;
  return h ^ (h >> 15);
}
std::string trueStream(size_t lines) {
  std::string s;
  char buf[kLineLen + 1];
  for (uint32_t n = 0; n < lines; ++n) {
    std::snprintf(buf, sizeof buf, "L%06u:%08x\n", n, lineHash(n));
    s.append(buf, kLineLen);
  }
  return s;
}

// Reads whole lines. A line that begins with "L" begins where a true line
// does; the reassembly must then have handed over exactly that line.
class LineHandler : public TcpConnectionHandler {
 public:
  explicit LineHandler(size_t lines) : lines_(lines) {}
  void OnClear() override { saved_.reset(); }
  void OnConninfo(const qm::common::MetricAgentData&) override {}
  void OnReset() override { saved_.reset(); }
  DecoderResponse OnResponse(PacketTime, TcpReader* r) override {
    if (r != nullptr) r->Clear();
    return DecoderDone;
  }
  DecoderResponse OnRequest(PacketTime, TcpReader* r) override {
    if (r == nullptr) {
      saved_.reset();
      return DecoderDone;
    }
    if (saved_) r->Load(*saved_);
    saved_.reset();
    for (;;) {
      auto line = r->ReadBytes('\n');
      if (!line) break;
      if (!line->starts_with('L')) continue;  // the tail of a line cut by a lost gap
      CHECK(line->size() == kLineLen && (*line)[7] == ':');
      uint32_t n = 0;
      uint32_t h = 0;
      CHECK(std::from_chars(line->data() + 1, line->data() + 7, n).ec == std::errc());
      CHECK(std::from_chars(line->data() + 8, line->data() + 16, h, 16).ec == std::errc());
      CHECK(n < lines_ && h == lineHash(n));
    }
    if (r->RemainingBytes() == 0) {
      r->Clear();
      return DecoderDone;
    }
    saved_ = r->TrimAndSave();
    return DecoderNeedMore;
  }

 private:
  size_t lines_;
  std::optional<Offset> saved_;
};

// Segments cut from the true stream at positions the input chooses: mostly
// in order, sometimes repeated, overlapping, longer than a copy before,
// behind or ahead; now and then a reply that acknowledges what was sent.
void trueStreamRun(FuzzedDataProvider& in) {
  constexpr size_t kLines = 400;
  const std::string stream = trueStream(kLines);
  auto conn = std::make_shared<tcpConnection>(1, std::make_unique<LineHandler>(kLines));
  const uint32_t isn = in.ConsumeIntegral<uint32_t>();
  const uint32_t serverIsn = in.ConsumeIntegral<uint32_t>();
  uint32_t serverNext = serverIsn;
  size_t sent = 0;  // the furthest stream byte sent so far
  PacketTime now = PacketTime(std::chrono::seconds(1700000000));
  std::string capture;
  for (int step = 0; step < 4000 && in.remaining_bytes() > 0; ++step) {
    if (conn->syncStatus.load() != connSync) break;
    now += std::chrono::microseconds(in.ConsumeIntegralInRange<int>(0, 3000));
    TcpPacket p;
    p.IsIPv4 = true;
    p.Timestamp = now;
    p.Flags = qm::proto::pcap::pkt::kFlagACK;
    const uint8_t op = in.ConsumeIntegral<uint8_t>();
    if (op % 16 == 15) {
      conn->sendPartialPayload(true, (op & 0x10) != 0, (op & 0x20) != 0);
      continue;
    }
    if (op % 16 == 14) {
      // A reply to the request bytes sent so far.
      direct(p, false);
      p.Seq = serverNext;
      p.AckSeq = isn + static_cast<uint32_t>(sent);
      capture = "+OK\r\n";
      serverNext += static_cast<uint32_t>(capture.size());
    } else {
      direct(p, true);
      p.AckSeq = serverNext;
      // Where the segment starts: at the furthest byte, or up to 300 bytes
      // behind or ahead of it.
      size_t from = sent;
      if (op & 0x10) {
        const int off = in.ConsumeIntegralInRange<int>(-300, 300);
        from = static_cast<size_t>(
            std::clamp<long>(static_cast<long>(sent) + off, 0, static_cast<long>(stream.size())));
      }
      const size_t len = std::min(in.ConsumeIntegralInRange<size_t>(1, 90), stream.size() - from);
      if (len == 0) break;
      p.Seq = isn + static_cast<uint32_t>(from);
      capture = stream.substr(from, len);
      if (from <= sent) sent = std::max(sent, from + len);
    }
    p.Payload = capture;
    tcpConnection::pushResult r = conn->pushPacket(p);
    capture.assign(capture.size(), '#');
    if (r.stop) conn->stopSync();
  }
  conn->close();
}

}  // namespace

// The discarded-reply line would only slow the run down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::log::SetLevel(qm::log::kWarn);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeIntegral<uint8_t>() % 4 == 0) {
    StreamLengthLimit.store(100);
    trueStreamRun(in);
    return 0;
  }
  static constexpr std::array<int64_t, 7> kLimits = {1, 2, 3, 5, 17, 100, -1};
  const int64_t limit = kLimits[in.ConsumeIntegralInRange<size_t>(0, kLimits.size() - 1)];
  StreamLengthLimit.store(limit);
  const size_t maxBuffered = static_cast<size_t>(limit > 0 ? limit : 1);

  auto conn = std::make_shared<tcpConnection>(
      1, std::make_unique<FuzzHandler>(in.ConsumeIntegral<uint64_t>()));
  std::array<uint32_t, 2> next = {in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>()};
  PacketTime now = PacketTime(std::chrono::seconds(1700000000));
  std::string capture;  // the capture buffer, reused for every segment

  for (int step = 0; step < 4000 && in.remaining_bytes() > 0; ++step) {
    if (conn->syncStatus.load() != connSync) break;
    const uint8_t op = in.ConsumeIntegral<uint8_t>();
    const int dir = op & 1;  // 0: client to server
    now += std::chrono::microseconds(in.ConsumeIntegralInRange<int>(0, 3000));
    if ((op >> 1) % 8 == 7) {
      // The processing task's timer.
      conn->sendPartialPayload(dir == 0, (op & 0x10) != 0, (op & 0x20) != 0);
      continue;
    }
    TcpPacket p;
    p.IsIPv4 = true;
    direct(p, dir == 0);
    p.Timestamp = now;
    p.Flags =
        qm::proto::pcap::pkt::kFlagACK | ((op & 0xC0) == 0xC0 ? qm::proto::pcap::pkt::kFlagSYN : 0);
    // Mostly in order, sometimes behind, ahead or far off.
    const int16_t delta = in.ConsumeBool() ? 0 : in.ConsumeIntegral<int16_t>();
    p.Seq = next[dir] + static_cast<uint32_t>(static_cast<int32_t>(delta));
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
      case 1:
        p.AckSeq = next[1 - dir];
        break;
      case 2:
        p.AckSeq = next[1 - dir] + in.ConsumeIntegralInRange<uint32_t>(0, 64);
        break;
      default:
        p.AckSeq = in.ConsumeIntegral<uint32_t>();
        break;
    }
    const size_t len = in.ConsumeIntegralInRange<size_t>(0, 64);
    capture = in.ConsumeBytesAsString(len);
    if (capture.size() < len) capture.append(len - capture.size(), '\n');
    p.Payload = capture;
    if (delta >= 0) next[dir] = p.Seq + static_cast<uint32_t>(len);
    if (p.Flags & qm::proto::pcap::pkt::kFlagSYN) next[dir] += 1;

    tcpConnection::pushResult r = conn->pushPacket(p);
    capture.assign(capture.size(), '#');
    if (r.stop) conn->stopSync();
    CHECK(conn->requestSegments() <= maxBuffered);
    CHECK(conn->response.packets.size() <= maxBuffered);
    for (const tcpStream* s : {&conn->request, &conn->response}) {
      for (const TcpPacket& q : s->packets) CHECK(q.Saved || q.Payload.empty());
    }
  }
  conn->close();
  CHECK(conn->syncStatus.load() == connClosed);
  CHECK(conn->request.packets.empty() && conn->response.packets.empty());
  return 0;
}
