#include "proto/redis/resp.h"

#include <limits>
#include <utility>

namespace qm::proto::redis {

using runtime::ErrEOF;
using runtime::Error;
using runtime::Fail;
using runtime::Result;
using tcp::sniffer::Offset;

const Error& ErrEmptyInt() {
  static const Error e("empty int");
  return e;
}

const Error& ErrCorruptInt() {
  static const Error e("corrupt int");
  return e;
}

Result<int64_t> readInt(TcpReader& reader) {
  auto b = reader.ReadByte();
  if (!b) return Fail(b.error());
  const bool neg = *b == '-';
  if (neg) {
    b = reader.ReadByte();
    if (!b) return Fail(b.error());
  }
  if (*b == '\r') return Fail(ErrEmptyInt());
  // The magnitude may reach 2^63 for a negative value; anything beyond 64
  // signed bits is corrupt rather than wrapped.
  const uint64_t limit =
      neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t mag = 0;
  for (;;) {
    if (*b == '\r') {
      b = reader.ReadByte();
      if (!b) return Fail(b.error());
      if (*b != '\n') return Fail(ErrCorruptInt());
      return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    }
    if (*b < '0' || *b > '9') return Fail(ErrCorruptInt());
    const uint64_t d = *b - '0';
    if (mag > (limit - d) / 10) return Fail(ErrCorruptInt());
    mag = mag * 10 + d;
    b = reader.ReadByte();
    if (!b) return Fail(b.error());
  }
}

namespace {

bool isLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Blanks the server skips before the first word of an inline command.
bool isLeadingBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Decodes one message at depth `depth`, appending its nodes (none for
// MSG_EMPTY). On MSG_CORRUPT and MSG_INCOMPLETE the nodes and the cursor are
// left as they were found.
RedisMsgType getMsg(TcpReader& r, int depth, std::vector<RespNode>& nodes, int64_t& longLeft) {
  RedisMsgType res = MSG_CORRUPT;
  if (depth >= kMaxDepth) return res;
  const Offset start = r.Position();
  const size_t mark = nodes.size();
  // Whether the last read that failed ran out of data; a later successful
  // read clears it, as only the latest outcome decides.
  bool eof = false;
  auto note = [&eof](const auto& result) {
    eof = !result && result.error() == ErrEOF();
    return static_cast<bool>(result);
  };
  auto leaf = [&](RedisMsgType kind, std::string_view text, int64_t integer) {
    RespNode& n = nodes.emplace_back();
    n.msg = kind;
    n.end = static_cast<uint32_t>(mark + 1);
    n.text = text;
    n.integer = integer;
  };

  auto first = r.ReadByte();
  if (note(first)) {
    switch (*first) {
      case '\r': {
        auto lf = r.ReadByte();
        if (note(lf) && *lf == '\n') res = MSG_EMPTY;
        break;
      }
      case '\n':
        // A bare LF ends an (empty) inline line for the server.
        if (depth == 0) res = MSG_EMPTY;
        break;
      case '$': {
        auto n = readInt(r);
        if (!note(n) || *n < 0) break;
        if (*n == 0) {
          auto cr = r.ReadByte();
          if (!note(cr) || *cr != '\r') break;
          auto lf = r.ReadByte();
          if (!note(lf) || *lf != '\n') break;
          leaf(MSG_STRING, {}, 0);
          res = MSG_STRING;
          break;
        }
        if (*n > kMaxBulkLen) {
          // Too long to hold: the caller passes over the body. Only where
          // it can go on decoding afterwards (the top or the top array).
          if (depth > 1 || *n > kMaxLongBulkLen) break;
          leaf(MSG_STRING, {}, *n);
          nodes.back().cut = true;
          res = MSG_LONG;
          break;
        }
        const size_t len = static_cast<size_t>(*n);
        auto body = r.ReadView(len + 2);
        if (!note(body) || (*body)[len] != '\r' || (*body)[len + 1] != '\n') break;
        leaf(MSG_STRING, body->substr(0, len), 0);
        res = MSG_STRING;
        break;
      }
      case '*': {
        auto n = readInt(r);
        if (!note(n) || *n < -1) break;
        nodes.push_back(RespNode{});
        nodes[mark].msg = MSG_ARRAY;
        // No room is set aside from the announced count: each element has to
        // arrive (at least two bytes) before it takes a node.
        uint32_t stored = 0;
        bool failed = false;
        int64_t longAt = -1;
        for (int64_t k = 0; k < *n; ++k) {
          const RedisMsgType e = getMsg(r, depth + 1, nodes, longLeft);
          if (e == MSG_CORRUPT || e == MSG_INCOMPLETE) {
            res = e;
            failed = true;
            break;
          }
          if (e != MSG_EMPTY) ++stored;
          if (e == MSG_LONG) {
            longAt = k;
            break;
          }
        }
        if (failed) break;
        nodes[mark].end = static_cast<uint32_t>(nodes.size());
        nodes[mark].elems = stored;
        if (longAt >= 0) {
          longLeft = *n - longAt - 1;
          res = MSG_LONG;
          break;
        }
        res = MSG_ARRAY;
        break;
      }
      case '+':
      case '-': {
        auto line = r.ReadMultiBytesStripped("\r\n");
        if (!note(line)) break;
        res = *first == '+' ? MSG_STRING : MSG_ERROR;
        leaf(res, *line, 0);
        break;
      }
      case ':': {
        auto v = readInt(r);
        if (!note(v)) break;
        leaf(MSG_INT, {}, *v);
        res = MSG_INT;
        break;
      }
      default: {
        if (depth == 0 && (isLetter(*first) || isLeadingBlank(*first))) {
          // An inline command, as the server reads it: the line up to LF,
          // without a CR before the LF; the handler cuts it into words.
          r.Load(start);
          auto line = r.ReadBytes('\n');
          if (!note(line)) break;
          std::string_view text = line->substr(0, line->size() - 1);
          if (text.ends_with('\r')) text.remove_suffix(1);
          leaf(MSG_STRING, text, 0);
          nodes.back().inlined = true;
          res = MSG_STRING;
          break;
        }
        if (!isLetter(*first)) break;
        // A line inside an array keeps the strict CR LF form.
        r.Load(start);
        auto line = r.ReadMultiBytesStripped("\r\n");
        if (!note(line)) break;
        leaf(MSG_STRING, *line, 0);
        res = MSG_STRING;
        break;
      }
    }
  }

  if (res == MSG_CORRUPT || res == MSG_INCOMPLETE) {
    if (eof) res = MSG_INCOMPLETE;
    nodes.resize(mark);
    r.Load(start);
  }
  return res;
}

// A payload printed as Go prints an interface value inside a record.
struct PayloadRef {
  const RedisPacket* p;
};

void FormatValue(runtime::FormatState& st, const PayloadRef& ref, char verb) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          st.FormatNil(verb);
        } else {
          st.Print(v, verb);
        }
      },
      ref.p->payload);
}

}  // namespace

void FormatValue(runtime::FormatState& st, const RedisPacket& p, char verb) {
  st.Record(verb, {{"msg", static_cast<unsigned>(p.msg)}, {"payload", PayloadRef{&p}}});
}

void RespMessage::Trim() {
  // A large array leaves a large node vector behind; a connection keeps only
  // what ordinary commands need.
  constexpr size_t kKeep = 1024;
  if (nodes_.capacity() > kKeep) std::vector<RespNode>().swap(nodes_);
}

RedisMsgType DecodeMsg(TcpReader& reader, RespMessage& out) {
  out.nodes_.clear();
  out.longLeft_ = 0;
  out.kind_ = getMsg(reader, 0, out.nodes_, out.longLeft_);
  return out.kind_;
}

RedisMsgType DecodeElement(TcpReader& reader, RespMessage& out) {
  out.nodes_.clear();
  out.longLeft_ = 0;
  out.kind_ = getMsg(reader, 1, out.nodes_, out.longLeft_);
  return out.kind_;
}

RedisPacket ToPacket(const RespMessage& m, size_t ix) {
  const auto& nodes = m.Nodes();
  RedisPacket p;
  // A message cut at a long value is not a whole value.
  if (ix >= nodes.size() || (ix == 0 && m.Kind() == MSG_LONG)) {
    p.msg = m.Kind();
    return p;
  }
  const RespNode& n = nodes[ix];
  p.msg = n.msg;
  switch (n.msg) {
    case MSG_STRING:
    case MSG_ERROR:
      p.payload = std::string(n.text);
      break;
    case MSG_INT:
      p.payload = n.integer;
      break;
    case MSG_ARRAY: {
      std::vector<RedisPacket> elems;
      for (size_t j = ix + 1; j < n.end; j = nodes[j].end) elems.push_back(ToPacket(m, j));
      p.payload = std::move(elems);
      break;
    }
    default:
      break;
  }
  return p;
}

RedisPacket GetMsg(TcpReader& reader) {
  RespMessage m;
  DecodeMsg(reader, m);
  return ToPacket(m);
}

}  // namespace qm::proto::redis
