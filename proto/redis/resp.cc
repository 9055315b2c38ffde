#include "proto/redis/resp.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "core/digest/redis/table.h"

namespace qm::proto::redis {

using runtime::ErrEOF;
using runtime::Error;
using runtime::Fail;
using runtime::Result;
using tcp::sniffer::Offset;

QM_SENTINEL_ERROR(ErrEmptyInt, "empty int");
QM_SENTINEL_ERROR(ErrCorruptInt, "corrupt int");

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
RedisMsgType getMsg(TcpReader& r, int depth, std::vector<RespNode>& nodes, int64_t& longLeft,
                    bool cutShort = false) {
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
        if (*n > kMaxBulkLen || (cutShort && depth <= 1 && *n <= kMaxLongBulkLen &&
                                 r.RemainingBytes() < static_cast<uint64_t>(*n) + 2)) {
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
          const RedisMsgType e = getMsg(r, depth + 1, nodes, longLeft, cutShort);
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

// Decoding in place over the readable bytes of one packet (TcpReader::Peek),
// with none of the reader's calls per byte. It answers only for a message
// that lies wholly in those bytes and decodes cleanly; for anything else (a
// message that runs past the packet, a malformed one, a long bulk string)
// it gives up, and the byte-wise decoder above decides as if it had not
// been tried. Where it answers, it answers as that decoder would: same
// kind, same nodes, texts viewing the same payload bytes, and the cursor
// after the same bytes.
class InPlace {
 public:
  InPlace(std::string_view bytes, std::vector<RespNode>& nodes) : b_(bytes), nodes_(nodes) {}

  // One message at depth `depth`; false to give up (nodes may then hold a
  // partial message: the caller drops them).
  bool Msg(int depth, RedisMsgType& kind) {
    if (depth >= kMaxDepth || at_ >= b_.size()) return false;
    const size_t start = at_;
    const size_t mark = nodes_.size();
    const char first = b_[at_++];
    switch (first) {
      case '\r':
        if (at_ >= b_.size() || b_[at_] != '\n') return false;
        ++at_;
        kind = MSG_EMPTY;
        return true;
      case '\n':
        if (depth != 0) return false;
        kind = MSG_EMPTY;
        return true;
      case '$': {
        int64_t n = 0;
        if (!integer(n) || n < 0 || n > kMaxBulkLen) return false;
        const size_t len = static_cast<size_t>(n);
        if (b_.size() - at_ < len + 2 || b_[at_ + len] != '\r' || b_[at_ + len + 1] != '\n') {
          return false;
        }
        leaf(MSG_STRING, len == 0 ? std::string_view() : b_.substr(at_, len), 0);
        at_ += len + 2;
        kind = MSG_STRING;
        return true;
      }
      case '*': {
        int64_t n = 0;
        if (!integer(n) || n < -1) return false;
        nodes_.push_back(RespNode{});
        nodes_[mark].msg = MSG_ARRAY;
        uint32_t stored = 0;
        for (int64_t k = 0; k < n; ++k) {
          RedisMsgType e = MSG_CORRUPT;
          if (!Msg(depth + 1, e)) return false;  // each element takes bytes: bounded by b_
          if (e != MSG_EMPTY) ++stored;
        }
        nodes_[mark].end = static_cast<uint32_t>(nodes_.size());
        nodes_[mark].elems = stored;
        kind = MSG_ARRAY;
        return true;
      }
      case '+':
      case '-': {
        std::string_view text;
        if (!line(text)) return false;
        kind = first == '+' ? MSG_STRING : MSG_ERROR;
        leaf(kind, text, 0);
        return true;
      }
      case ':': {
        int64_t v = 0;
        if (!integer(v)) return false;
        leaf(MSG_INT, {}, v);
        kind = MSG_INT;
        return true;
      }
      default: {
        const auto c = static_cast<uint8_t>(first);
        if (depth == 0 && (isLetter(c) || isLeadingBlank(c))) {
          const size_t lf = b_.find('\n', start);
          if (lf == std::string_view::npos) return false;
          std::string_view text = b_.substr(start, lf - start);
          if (text.ends_with('\r')) text.remove_suffix(1);
          leaf(MSG_STRING, text, 0);
          nodes_.back().inlined = true;
          at_ = lf + 1;
          kind = MSG_STRING;
          return true;
        }
        if (!isLetter(c)) return false;
        at_ = start;
        std::string_view text;
        if (!line(text)) return false;
        leaf(MSG_STRING, text, 0);
        kind = MSG_STRING;
        return true;
      }
    }
  }

  size_t Taken() const { return at_; }

 private:
  // readInt's rules; false where readInt would fail or run out of bytes.
  bool integer(int64_t& v) {
    size_t i = at_;
    if (i >= b_.size()) return false;
    const bool neg = b_[i] == '-';
    if (neg) ++i;
    if (i >= b_.size() || b_[i] == '\r') return false;
    const uint64_t limit =
        neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t mag = 0;
    for (; i < b_.size(); ++i) {
      const char c = b_[i];
      if (c == '\r') {
        if (i + 1 >= b_.size() || b_[i + 1] != '\n') return false;
        at_ = i + 2;
        v = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
        return true;
      }
      if (c < '0' || c > '9') return false;
      const uint64_t d = static_cast<uint64_t>(c - '0');
      if (mag > (limit - d) / 10) return false;
      mag = mag * 10 + d;
    }
    return false;
  }

  // The bytes up to the first CR LF, as ReadMultiBytesStripped reads them.
  bool line(std::string_view& text) {
    const size_t crlf = b_.find("\r\n", at_);
    if (crlf == std::string_view::npos) return false;
    text = b_.substr(at_, crlf - at_);
    at_ = crlf + 2;
    return true;
  }

  void leaf(RedisMsgType kind, std::string_view text, int64_t integer) {
    RespNode& n = nodes_.emplace_back();
    n.msg = kind;
    n.end = static_cast<uint32_t>(nodes_.size());
    n.text = text;
    n.integer = integer;
  }

  std::string_view b_;
  size_t at_ = 0;
  std::vector<RespNode>& nodes_;
};

// A length line of at most nine digits, no sign: every length the common
// request carries. Anything else is left to the decoders above.
// A CR LF at p (two readable bytes).
[[gnu::always_inline]] inline bool crlfAt(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v == ('\r' | '\n' << 8);
}

[[gnu::always_inline]] inline bool shortLength(const char*& p, const char* end, size_t& v) {
  // One or two digits, nearly every length, without the loop.
  if (end - p >= 4) {
    const unsigned d0 = static_cast<unsigned char>(p[0]) - unsigned{'0'};
    if (d0 <= 9) {
      if (crlfAt(p + 1)) {
        v = d0;
        p += 3;
        return true;
      }
      const unsigned d1 = static_cast<unsigned char>(p[1]) - unsigned{'0'};
      if (d1 <= 9 && crlfAt(p + 2)) {
        v = d0 * 10 + d1;
        p += 4;
        return true;
      }
    }
  }
  const char* const lim = end - p > 10 ? p + 10 : end;
  const char* q = p;
  size_t x = 0;
  for (;;) {
    if (q == lim) return false;
    const unsigned d = static_cast<unsigned char>(*q) - unsigned{'0'};
    if (d > 9) break;
    x = x * 10 + d;
    ++q;
  }
  if (q == p || *q != '\r' || end - q < 2 || q[1] != '\n') return false;
  p = q + 2;
  v = x;
  return true;
}

// The common request, an array of bulk strings wholly within `b`, read in
// one pass into `texts`; false for any other shape or any doubt, and the
// decoders above then answer as if this had not been tried.
[[gnu::always_inline]] inline bool flatArray(std::string_view b,
                                             std::vector<std::string_view>& texts, size_t& words,
                                             size_t& taken) {
  const char* p = b.data();
  const char* const end = p + b.size();
  if (p == end || *p != '*') return false;
  ++p;
  size_t n = 0;
  // Each element takes at least six bytes: a count beyond that has not come.
  if (!shortLength(p, end, n) || n == 0 || n > static_cast<size_t>(end - p) / 6) return false;
  if (texts.size() < n) texts.resize(n);
  std::string_view* out = texts.data();
  for (size_t k = 0; k < n; ++k) {
    size_t len = 0;
    // "$d\r\n" or "$dd\r\n" read from one word: nearly every element.
    uint64_t head = 0;
    if (end - p >= 8) std::memcpy(&head, p, 8);
    const unsigned d0 = static_cast<unsigned>(head >> 8 & 0xFF) - unsigned{'0'};
    const unsigned d1 = static_cast<unsigned>(head >> 16 & 0xFF) - unsigned{'0'};
    if ((head & 0xFF) == '$' && d0 <= 9 && (head >> 16 & 0xFFFF) == ('\r' | '\n' << 8)) {
      len = d0;
      p += 4;
    } else if ((head & 0xFF) == '$' && d0 <= 9 && d1 <= 9 &&
               (head >> 24 & 0xFFFF) == ('\r' | '\n' << 8)) {
      len = d0 * 10 + d1;
      p += 5;
    } else {
      if (end - p < 4 || *p != '$') return false;
      ++p;
      if (!shortLength(p, end, len) || len > static_cast<size_t>(kMaxBulkLen)) return false;
    }
    if (static_cast<size_t>(end - p) < len + 2 || !crlfAt(p + len)) return false;
    out[k] = len == 0 ? std::string_view() : std::string_view(p, len);
    p += len + 2;
  }
  words = n;
  taken = static_cast<size_t>(p - b.data());
  return true;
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

void RespMessage::trimLarge() {
  if (nodes_.capacity() > kKeepItems) std::vector<RespNode>().swap(nodes_);
  if (texts_.capacity() > kKeepItems) {
    std::vector<std::string_view>().swap(texts_);
    words_ = 0;
  }
}

void RespMessage::buildNodes() const {
  // As the in-place decoder lays out an array of strings.
  nodes_.resize(words_ + 1);
  nodes_[0].msg = MSG_ARRAY;
  nodes_[0].end = static_cast<uint32_t>(words_ + 1);
  nodes_[0].elems = static_cast<uint32_t>(words_);
  for (size_t k = 0; k < words_; ++k) {
    RespNode& n = nodes_[k + 1];
    n.msg = MSG_STRING;
    n.end = static_cast<uint32_t>(k + 2);
    n.text = texts_[k];
  }
}

bool DecodeFlatArray(std::string_view bytes, std::vector<std::string_view>& texts, size_t& words,
                     size_t& taken) {
  return flatArray(bytes, texts, words, taken);
}

bool DecodeInPlace(std::string_view bytes, std::vector<RespNode>& nodes, RedisMsgType& kind,
                   size_t& taken) {
  InPlace in(bytes, nodes);
  if (!in.Msg(0, kind)) return false;
  taken = in.Taken();
  return true;
}

RedisMsgType DecodeMsg(TcpReader& reader, RespMessage& out) {
  out.reset();
  const std::string_view bytes = reader.Peek();
  size_t taken = 0;
  if (flatArray(bytes, out.texts_, out.words_, taken)) {
    reader.Advance(taken);
    out.kind_ = MSG_ARRAY;
    return MSG_ARRAY;
  }
  RedisMsgType kind = MSG_CORRUPT;
  if (DecodeInPlace(bytes, out.nodes_, kind, taken)) {
    reader.Advance(taken);
    out.kind_ = kind;
    return kind;
  }
  return DecodeMsgByteWise(reader, out);
}

RedisMsgType DecodeMsgByteWise(TcpReader& reader, RespMessage& out) {
  out.reset();
  out.kind_ = getMsg(reader, 0, out.nodes_, out.longLeft_);
  return out.kind_;
}

RedisMsgType DecodeCut(TcpReader& reader, RespMessage& out) {
  out.reset();
  out.kind_ = getMsg(reader, 0, out.nodes_, out.longLeft_, true);
  return out.kind_;
}

RedisMsgType DecodeElement(TcpReader& reader, RespMessage& out) {
  out.reset();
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

bool KnownCommandName(std::string_view name) {
  // Every name of the table is short and lower-case.
  static const size_t longest = [] {
    size_t n = 0;
    for (const auto& [k, v] : core::digest::redis::redisCmdMap()) n = std::max(n, k.size());
    return n;
  }();
  char lower[64];
  if (name.empty() || name.size() > longest || name.size() > sizeof lower) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const auto& table = core::digest::redis::redisCmdMap();
  return table.find(std::string_view(lower, name.size())) != table.end();
}

// A command starts at the cursor: "*N" (N at least 1), then "$L" and L
// bytes naming a known command, each line with its CR LF.
CommandStart CommandAt(TcpReader& r) {
  const Offset at = r.Position();
  auto answer = [&](CommandStart a) {
    r.Load(at);
    return a;
  };
  auto eofOr = [&](const runtime::Error& e) {
    return answer(e == ErrEOF() ? CommandStart::kMaybe : CommandStart::kNone);
  };
  auto star = r.ReadByte();
  if (!star) return answer(CommandStart::kMaybe);
  if (*star != '*') return answer(CommandStart::kNone);
  auto n = readInt(r);
  if (!n) return eofOr(n.error());
  if (*n < 1) return answer(CommandStart::kNone);
  auto dollar = r.ReadByte();
  if (!dollar) return answer(CommandStart::kMaybe);
  if (*dollar != '$') return answer(CommandStart::kNone);
  auto len = readInt(r);
  if (!len) return eofOr(len.error());
  if (*len < 1 || *len > 64) return answer(CommandStart::kNone);
  auto name = r.ReadView(static_cast<size_t>(*len) + 2);
  if (!name) return answer(CommandStart::kMaybe);
  if (!name->ends_with("\r\n")) return answer(CommandStart::kNone);
  return answer(KnownCommandName(name->substr(0, name->size() - 2)) ? CommandStart::kFound
                                                                    : CommandStart::kNone);
}

CommandStart FindCommandStart(TcpReader& reader, bool& afterLineEnd, uint64_t& skipped) {
  for (;;) {
    const std::string_view v = reader.Peek();
    if (v.empty()) return CommandStart::kNone;
    size_t from = 0;
    for (;;) {
      const size_t k = v.find('*', from);
      if (k == std::string_view::npos) {
        skipped += v.size();
        afterLineEnd = v.back() == '\n';
        reader.Advance(v.size());
        break;
      }
      if (k == 0 ? !afterLineEnd : v[k - 1] != '\n') {
        from = k + 1;
        continue;
      }
      skipped += k;
      reader.Advance(k);
      const CommandStart c = CommandAt(reader);
      if (c != CommandStart::kNone) return c;
      // Not one: on past its "*".
      skipped += 1;
      reader.Advance(1);
      afterLineEnd = false;
      break;
    }
  }
}

RedisPacket GetMsg(TcpReader& reader) {
  RespMessage m;
  DecodeMsg(reader, m);
  return ToPacket(m);
}

}  // namespace qm::proto::redis
