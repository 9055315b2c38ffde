// The decoder's two fast paths held to the byte-wise decoder on the same
// bytes: shared by the unit tests and the fuzz target.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proto/redis/resp.h"

namespace qm::proto::redis {

// Filled by CompareFastPaths: `flat` and `inPlace` tell which fast path gave an answer, and
// `fault` keeps only the first mismatch found, so callers just check it for empty.
struct FastPathAnswers {
  bool flat = false;     // DecodeFlatArray answered
  bool inPlace = false;  // DecodeInPlace answered
  std::string fault;     // where an answer differs from the byte-wise one; empty if none
};

inline FastPathAnswers CompareFastPaths(std::string_view bytes) {
  tcp::sniffer::tcpStream s;
  pcap::pkt::TcpPacket p;
  p.Seq = 1000;
  p.AckSeq = 77;
  p.IsRequest = true;
  p.Payload = bytes;
  s.packets.push_back(p);
  tcp::sniffer::TcpReader r(s);
  RespMessage m;
  const RedisMsgType wantKind = DecodeMsgByteWise(r, m);
  // The bytes sit in one packet, so a reader that moved past it (ix > 0) took them all; otherwise
  // the offset is the length taken, e.g. 4 for "+a\r\n+b\r\n".
  const size_t wantTaken = r.ix() > 0 ? bytes.size() : r.offset();
  std::vector<RespNode> want;
  // Nodes are kept only for decoded messages other than a long value; for every other kind `want`
  // stays empty.
  if (wantKind >= MSG_STRING && wantKind != MSG_LONG) want = m.Nodes();

  FastPathAnswers out;
  auto fault = [&](const char* what) {
    if (out.fault.empty()) out.fault = what;
  };
  std::vector<std::string_view> texts;
  size_t words = 0;
  size_t taken = 0;
  out.flat = DecodeFlatArray(bytes, texts, words, taken);
  if (out.flat) {
    if (wantKind != MSG_ARRAY) {
      fault("flat: not an array");
    } else if (taken != wantTaken) {
      fault("flat: length taken");
    } else if (words + 1 != want.size()) {
      fault("flat: element count");
    } else {
      for (size_t k = 0; k < words; ++k) {
        if (want[k + 1].msg != MSG_STRING || want[k + 1].cut || texts[k] != want[k + 1].text) {
          fault("flat: element");
        } else if (!texts[k].empty() &&
                   (texts[k].data() < bytes.data() ||
                    texts[k].data() + texts[k].size() > bytes.data() + bytes.size())) {
          fault("flat: element outside the bytes");
        }
      }
    }
  }
  std::vector<RespNode> nodes;
  RedisMsgType kind = MSG_CORRUPT;
  // Reset so the in-place length is never read from the flat path's.
  taken = 0;
  out.inPlace = DecodeInPlace(bytes, nodes, kind, taken);
  if (out.inPlace) {
    if (kind != wantKind) {
      fault("in place: kind");
    } else if (taken != wantTaken) {
      fault("in place: length taken");
    } else if (kind != MSG_EMPTY) {
      bool same = nodes.size() == want.size();
      for (size_t i = 0; same && i < nodes.size(); ++i) {
        const RespNode& a = nodes[i];
        const RespNode& b = want[i];
        same = a.msg == b.msg && a.end == b.end && a.elems == b.elems && a.integer == b.integer &&
               a.text == b.text && a.inlined == b.inlined && a.cut == b.cut;
      }
      if (!same) fault("in place: nodes");
    }
  }
  return out;
}

}  // namespace qm::proto::redis
