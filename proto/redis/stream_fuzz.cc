// Valid pipelines cut into segments at points the input chooses, with
// replies interleaved wherever the server could have sent them, and with
// retransmitted, repacked and reordered segments, through the reassembly
// and the Redis handler in the sync, async and auto modes: the commands
// reported are the commands sent, each once and in order.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/redis/words.h"
#include "log/log.h"
#include "proto/redis/conn.h"
#include "proto/tcp/sniffer/reassembly/reassembly.h"
#include "runtime/clock.h"
#include "testing/redisserver/redisserver.h"

namespace {

using namespace qm;
using proto::pcap::pkt::PacketTime;
using proto::pcap::pkt::TcpPacket;
namespace sn = proto::tcp::sniffer;

void check(bool ok) {
  if (!ok) std::abort();
}

class Owner : public sn::connectionOwner {
 public:
  std::string ownerDevice() const override { return "fuzz"; }
  void connStopped(sn::tcpConnection&) override {}
  void connFaulted(sn::tcpConnection&) override {}
};

// One command: its bytes and the sample text the handler makes of it.
struct Command {
  std::string bytes;
  std::string text;
};

std::string commandText(size_t n, uint8_t seed) {
  std::string v;
  for (int k = seed; v.size() < n; ++k) {
    v += "FLUSHALL now\r\nDEL user:" + std::to_string(k) + "\r\n";
    v += testing::redisserver::Command({"FLUSHALL"});
  }
  v.resize(n);
  return v;
}

Command makeCommand(FuzzedDataProvider& in) {
  auto word = [&](size_t most) {
    std::string w = in.ConsumeRandomLengthString(most);
    return w;
  };
  auto value = [&]() -> std::string {
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
      default:
        return word(64);
      case 12:
        return std::string(in.ConsumeIntegralInRange<size_t>(100, 3000), 'x');
      case 13:
      case 14:
        return commandText(in.ConsumeIntegralInRange<size_t>(1, 5000),
                           in.ConsumeIntegral<uint8_t>());
      case 15:
        // Too long to hold: passed over as it arrives.
        return std::string(in.ConsumeIntegralInRange<size_t>(131073, 140000), 'v');
    }
  };
  std::vector<std::string> words;
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      words = {"SET", word(16), value()};
      break;
    case 1:
      words = {"GET", word(16)};
      break;
    case 2:
      words = {"MSET", word(8), value(), word(8), value()};
      break;
    case 3:
      words = {"INCR", word(16)};
      break;
    default:
      words = {"RPUSH", word(8), value()};
      break;
  }
  std::vector<std::string_view> views(words.begin(), words.end());
  Command c{testing::redisserver::Command(views), {}};
  // A value too long to hold keeps its head and its length; what follows
  // it in the command is kept as words.
  std::string text;
  for (size_t k = 0; k < words.size(); ++k) {
    if (k > 0) text += ' ';
    if (words[k].size() > static_cast<size_t>(proto::redis::kMaxBulkLen)) {
      text += words[k].substr(0, 32) + "...[" + std::to_string(words[k].size()) + " bytes]";
    } else {
      text += words[k];
    }
  }
  c.text = std::string(core::digest::redis::TrimSpace(text));
  return c;
}

// The conversation of one client and the server, as captured at the
// server: the client's segments in any sizes, some sent again, repacked
// with bytes sent before, or passed by the next one; the server's replies
// to commands it has received whole, acknowledging at least their bytes
// and at most those captured before.
std::vector<TcpPacket> conversation(FuzzedDataProvider& in, const std::string& stream,
                                    const std::vector<size_t>& ends,
                                    std::deque<std::string>& payloads) {
  const uint32_t cisn = in.ConsumeIntegral<uint32_t>();
  const uint32_t sisn = in.ConsumeIntegral<uint32_t>();
  PacketTime now = PacketTime(std::chrono::seconds(1700000000));
  std::vector<TcpPacket> out;
  auto packet = [&](bool request, uint32_t seq, uint32_t ack, uint16_t flags,
                    std::string_view payload) {
    TcpPacket p;
    p.IsIPv4 = true;
    p.IsRequest = request;
    p.SrcAddr0 = request ? 0x0100007F : 0x0200007F;
    p.DstAddr0 = request ? 0x0200007F : 0x0100007F;
    p.Source = request ? 40000 : 6379;
    p.Dest = request ? 6379 : 40000;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Flags = flags;
    now += std::chrono::microseconds(100);
    p.Timestamp = now;
    payloads.emplace_back(payload);
    p.Payload = payloads.back();
    p.storage.reset();
    out.push_back(p);
  };
  constexpr uint16_t kAck = proto::pcap::pkt::kFlagACK;
  packet(true, cisn, 0, proto::pcap::pkt::kFlagSYN, {});
  packet(false, sisn, cisn + 1, proto::pcap::pkt::kFlagSYN | kAck, {});
  const uint32_t c0 = cisn + 1;
  const uint32_t s0 = sisn + 1;
  size_t sent = 0;      // furthest request byte sent
  size_t captured = 0;  // request bytes captured without a gap
  size_t answered = 0;  // commands answered
  size_t serverSent = 0;
  size_t clientRead = 0;  // server bytes the client has acknowledged
  struct Held {
    size_t from, to;
  };
  std::vector<Held> held;                        // segments passed by later ones, sent later
  std::vector<std::pair<size_t, size_t>> taken;  // request ranges captured
  auto noteCaptured = [&](size_t from, size_t to) {
    taken.emplace_back(from, to);
    std::sort(taken.begin(), taken.end());
    for (auto [f, t] : taken) {
      if (f > captured) break;
      captured = std::max(captured, t);
    }
  };
  auto sendRequest = [&](size_t from, size_t to) {
    if (in.ConsumeBool()) clientRead = in.ConsumeIntegralInRange<size_t>(clientRead, serverSent);
    packet(true, c0 + static_cast<uint32_t>(from), s0 + static_cast<uint32_t>(clientRead), kAck,
           std::string_view(stream).substr(from, to - from));
    noteCaptured(from, to);
  };
  auto releaseHeld = [&] {
    for (const Held& h : held) sendRequest(h.from, h.to);
    held.clear();
  };
  auto reply = [&](size_t upTo) {
    // The server has received `captured` bytes; it answers commands up to
    // `upTo` of those it has whole.
    std::string bytes;
    for (; answered < upTo; ++answered) bytes += "+OK\r\n";
    const size_t lastEnd = ends[upTo - 1];
    const size_t ack = in.ConsumeIntegralInRange<size_t>(lastEnd, captured);
    for (size_t at = 0; at < bytes.size();) {
      const size_t n = std::min(bytes.size() - at, in.ConsumeIntegralInRange<size_t>(1, 64));
      packet(false, s0 + static_cast<uint32_t>(serverSent), c0 + static_cast<uint32_t>(ack), kAck,
             std::string_view(bytes).substr(at, n));
      serverSent += n;
      at += n;
    }
  };
  auto whole = [&] {
    size_t k = answered;
    while (k < ends.size() && ends[k] <= captured) ++k;
    return k;
  };
  // Once the input is spent, the rest goes in one segment.
  while (in.remaining_bytes() > 0 && (sent < stream.size() || !held.empty())) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: {
        // Sent again, or repacked with new bytes.
        if (sent == 0) break;
        const size_t from = sent - std::min(sent, in.ConsumeIntegralInRange<size_t>(1, 3000));
        const size_t to =
            std::min(stream.size(), sent + in.ConsumeIntegralInRange<size_t>(0, 1460));
        if (!held.empty() && to > sent) break;  // keep what is held before new bytes
        sendRequest(from, to);
        sent = std::max(sent, to);
        break;
      }
      case 1:
      case 2:
        // A reply to the commands received whole so far; held segments go
        // first, a server cannot acknowledge bytes before they arrive.
        releaseHeld();
        if (const size_t k = whole(); k > answered) {
          reply(in.ConsumeIntegralInRange<size_t>(answered + 1, k));
        }
        break;
      default: {
        if (sent == stream.size()) {
          releaseHeld();
          break;
        }
        size_t n = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(1, 16)
                                    : in.ConsumeIntegralInRange<size_t>(1, 65483);
        n = std::min(n, stream.size() - sent);
        if (held.size() < 3 && in.ConsumeIntegralInRange<int>(0, 7) == 0) {
          held.push_back({sent, sent + n});  // passed by the next segment
        } else {
          sendRequest(sent, sent + n);
          if (held.size() > 0 && in.ConsumeBool()) releaseHeld();
        }
        sent += n;
        break;
      }
    }
  }
  if (sent < stream.size()) sendRequest(sent, stream.size());
  releaseHeld();
  if (answered < ends.size()) reply(ends.size());
  packet(true, c0 + static_cast<uint32_t>(stream.size()), s0 + static_cast<uint32_t>(serverSent),
         proto::pcap::pkt::kFlagFIN | kAck, {});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetLevel(log::kWarn);
  // The asynchronous flush timers wait on a clock that never moves: what
  // a run sees comes from its segments alone.
  static runtime::FakeClock clock;
  static runtime::ScopedClock scoped(clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte gives the mode and where the pipeline's part of the
  // input ends and the conversation's begins.
  const int mode = data[0] % 3;  // sync, async, auto
  const size_t split = 1 + (size - 1) * (data[0] / 3) / 85;
  FuzzedDataProvider in(data + 1, split - 1);
  std::string stream;
  std::vector<size_t> ends;
  std::vector<std::string> want;
  const int count = in.ConsumeIntegralInRange<int>(1, 40);
  for (int k = 0; k < count && stream.size() < 400000; ++k) {
    Command c = makeCommand(in);
    stream += c.bytes;
    ends.push_back(stream.size());
    want.push_back(std::move(c.text));
  }
  std::deque<std::string> payloads;
  FuzzedDataProvider talk(data + split, size - split);
  const std::vector<TcpPacket> pkts = conversation(talk, stream, ends, payloads);

  auto events = runtime::MakeTicketChan<proto::query::QueryEventPtr>(1 << 12);
  auto handler = std::make_unique<proto::redis::RedisConnectionState>(events);
  handler->OnClear();
  auto conn = std::make_shared<sn::tcpConnection>(1, std::move(handler));
  auto owner = std::make_shared<Owner>();
  if (mode == 1) conn->setAsyncMode(owner);
  std::string capture;
  for (const TcpPacket& p : pkts) {
    if ((p.Flags & proto::pcap::pkt::kFlagFIN) != 0) break;
    if (p.Payload.empty() && (p.Flags & proto::pcap::pkt::kFlagSYN) == 0) continue;
    if (conn->syncStatus.load() != sn::connSync) {
      check(conn->enqueue(p));
      continue;
    }
    // The capture's record: overwritten once its step returns.
    capture.assign(p.Payload);
    TcpPacket view = p;
    view.Payload = capture;
    const sn::tcpConnection::pushResult r = conn->pushPacket(view);
    capture.assign(capture.size(), '#');
    if (r.pending && mode == 2) conn->setAsyncMode(owner);
  }
  conn->close();
  check(owner->AsyncIdle().WaitFor(std::chrono::seconds(30), runtime::RealClock()));
  std::vector<std::string> got;
  while (auto e = events->TryRecv()) got.emplace_back((*e)->Text());
  check(got == want);
  return 0;
}
