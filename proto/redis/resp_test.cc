#include "proto/redis/resp.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "proto/redis/resp_test_util.h"
#include "runtime/format.h"

namespace qm::proto::redis {
namespace {

using tcp::sniffer::Offset;
using tcp::sniffer::tcpStream;

// A request stream built from byte pieces, one segment each, continuing one
// another unless a gap is asked for.
class Stream {
 public:
  Stream& Add(std::string bytes, uint32_t gap = 0) {
    const std::string& b = bytes_.emplace_back(std::move(bytes));
    pcap::pkt::TcpPacket p;
    p.AckSeq = 77;
    p.Seq = seq_ + gap;
    p.Payload = b;
    p.IsRequest = true;
    seq_ = p.Seq + static_cast<uint32_t>(b.size());
    s_.packets.push_back(p);
    return *this;
  }
  tcpStream& get() { return s_; }

 private:
  std::deque<std::string> bytes_;
  tcpStream s_;
  uint32_t seq_ = 1000;
};

using Payload = decltype(RedisPacket::payload);
RedisPacket Str(std::string s) { return RedisPacket{MSG_STRING, Payload(std::move(s))}; }
RedisPacket Int(int64_t v) { return RedisPacket{MSG_INT, Payload(v)}; }
RedisPacket Err(std::string s) { return RedisPacket{MSG_ERROR, Payload(std::move(s))}; }
RedisPacket Arr(std::vector<RedisPacket> e) {
  return RedisPacket{MSG_ARRAY, Payload(std::move(e))};
}
RedisPacket Kind(RedisMsgType t) { return RedisPacket{t, {}}; }

struct Case {
  std::string in;
  RedisPacket want;
  size_t after;  // bytes consumed
};

std::vector<Case> Cases() {
  const std::string bulkMax = "$131072\r\n" + std::string(131072, 'x') + "\r\n";
  const std::string bulkOver = "$131073\r\n" + std::string(131073, 'x') + "\r\n";
  return {
      {"*2\r\n$3\r\nGET\r\n$1\r\nk\r\n", Arr({Str("GET"), Str("k")}), 20},
      {"*2\r\n$3\r\nGET\r\n$1\r\nk\r", Kind(MSG_INCOMPLETE), 0},
      // Lengths of any width, leading zeros included.
      {"*2\r\n$3\r\nGET\r\n$03\r\nabc\r\n", Arr({Str("GET"), Str("abc")}), 23},
      {"*1\r\n$100\r\n" + std::string(100, 'x') + "\r\n", Arr({Str(std::string(100, 'x'))}), 112},
      {"GET k\r\n", Str("GET k"), 7},
      {"+PING\r\n", Str("PING"), 7},
      {"-ERR bad\r\n", Err("ERR bad"), 10},
      {":-42\r\n", Int(-42), 6},
      {":9223372036854775807\r\n", Int(INT64_MAX), 22},
      {":-9223372036854775808\r\n", Int(INT64_MIN), 23},
      {"\r\n", Kind(MSG_EMPTY), 2},
      {"$0\r\n\r\n", Str(""), 6},
      {"$-1\r\n", Kind(MSG_CORRUPT), 0},
      {"*-1\r\n", Arr({}), 5},
      {"*0\r\n", Arr({}), 4},
      {bulkMax, Str(std::string(131072, 'x')), bulkMax.size()},
      // Longer bulk strings, up to 512 MB, are left for the caller to pass
      // over: the header is read, the body is not. Only at the top and in
      // the top array, where decoding can go on after them.
      {bulkOver, Kind(MSG_LONG), 9},
      {"$536870912\r\n", Kind(MSG_LONG), 12},
      {"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$200000\r\nab", Kind(MSG_LONG), 29},
      {"$536870913\r\n", Kind(MSG_CORRUPT), 0},
      {"*1\r\n*2\r\n$3\r\nGET\r\n$200000\r\n", Kind(MSG_CORRUPT), 0},
      {"*1\r\n*1\r\n*0\r\n", Arr({Arr({Arr({})})}), 12},
      {"*1\r\n*1\r\n*1\r\n:1\r\n", Kind(MSG_CORRUPT), 0},
      {"*2\r\n\r\n$1\r\na\r\n", Arr({Str("a")}), 13},
      {"*3\r\n:1\r\n+ok\r\n-no\r\n", Arr({Int(1), Str("ok"), Err("no")}), 18},
      {"1\r\n", Kind(MSG_CORRUPT), 0},
      // Inline lines as the server reads them: leading blanks, LF alone
      // ends a line (a CR before it is dropped). The words are cut later.
      {" GET\r\n", Str(" GET"), 6},
      {"\tGET k\n", Str("\tGET k"), 7},
      {"GET a\nAUTH s\r\n", Str("GET a"), 6},
      {"\n", Kind(MSG_EMPTY), 1},
      {"GET a", Kind(MSG_INCOMPLETE), 0},
      {":12x\r\n", Kind(MSG_CORRUPT), 0},
      {"$\r\n", Kind(MSG_CORRUPT), 0},
      {"\rX", Kind(MSG_CORRUPT), 0},
      {"$3\r\nabcXY", Kind(MSG_CORRUPT), 0},
      {"*-2\r\n", Kind(MSG_CORRUPT), 0},
      {"*2\r\n$1\r\na\r\n%\r\n", Kind(MSG_CORRUPT), 0},
      // Lengths and integers past 64 bits are corrupt, not wrapped.
      {":9223372036854775808\r\n", Kind(MSG_CORRUPT), 0},
      {":-9223372036854775809\r\n", Kind(MSG_CORRUPT), 0},
      {"$18446744073709551619\r\nab\r\n", Kind(MSG_CORRUPT), 0},
      {"*18446744073709551617\r\n*0\r\n", Kind(MSG_CORRUPT), 0},
      // A huge count reserves nothing: the elements simply have not come.
      {"*9223372036854775807\r\n*0\r\n", Kind(MSG_INCOMPLETE), 0},
      // An incomplete element makes the whole array incomplete.
      {"*2\r\n$1\r\na\r\n$5\r\nab", Kind(MSG_INCOMPLETE), 0},
      {":12", Kind(MSG_INCOMPLETE), 0},
      {"+no end", Kind(MSG_INCOMPLETE), 0},
      // Only the first message is taken.
      {"+a\r\n+b\r\n", Str("a"), 4},
  };
}

size_t Consumed(const TcpReader& r, const tcpStream& s) {
  size_t n = r.offset();
  for (uint32_t i = 0; i < r.ix(); ++i) n += s.packets[i].Payload.size();
  return n;
}

// A message cut at a long value keeps what came before it, the value's
// length and the count of elements still to come.
TEST(DecodeMsg, LongValue) {
  Stream s;
  s.Add("*5\r\n$3\r\nSET\r\n:7\r\n$200000\r\nxyz");
  TcpReader r(s.get());
  RespMessage m;
  ASSERT_EQ(DecodeMsg(r, m), MSG_LONG);
  ASSERT_EQ(m.Nodes().size(), 4u);
  EXPECT_EQ(m.Nodes()[0].elems, 3u);
  EXPECT_EQ(m.Nodes()[1].text, "SET");
  EXPECT_EQ(m.Nodes()[2].integer, 7);
  EXPECT_TRUE(m.Nodes()[3].cut);
  EXPECT_EQ(m.Nodes()[3].integer, 200000);
  EXPECT_EQ(m.LongLeft(), 2);
  EXPECT_EQ(r.RemainingBytes(), 3u);  // the cursor stands at the value's first byte

  // The next elements, one at a time.
  Stream e;
  e.Add("$2\r\nEX\r\n$131073\r\n");
  TcpReader er(e.get());
  ASSERT_EQ(DecodeElement(er, m), MSG_STRING);
  EXPECT_EQ(m.Root().text, "EX");
  ASSERT_EQ(DecodeElement(er, m), MSG_LONG);
  EXPECT_EQ(m.Root().integer, 131073);
  EXPECT_EQ(er.RemainingBytes(), 0u);
}

TEST(GetMsg, Table) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(runtime::Format("%q", c.in.substr(0, 40)));
    Stream s;
    s.Add(c.in);
    TcpReader r(s.get());
    EXPECT_EQ(GetMsg(r), c.want);
    EXPECT_EQ(Consumed(r, s.get()), c.after);
  }
}

// Every complete message, cut at every offset, is incomplete with the
// cursor at its start; once the rest arrives (in a second segment) it
// decodes as when whole.
TEST(GetMsg, EveryCutIsIncompleteThenDecodes) {
  for (const Case& c : Cases()) {
    if (c.want.msg == MSG_CORRUPT || c.want.msg == MSG_INCOMPLETE || c.in.size() > 1000) continue;
    const std::string msg = c.in.substr(0, c.after);
    for (size_t cut = 0; cut < msg.size(); ++cut) {
      SCOPED_TRACE(runtime::Format("%q cut at %d", msg, cut));
      Stream s;
      if (cut > 0) s.Add(msg.substr(0, cut));
      {
        TcpReader r(s.get());
        EXPECT_EQ(GetMsg(r).msg, MSG_INCOMPLETE);
        EXPECT_EQ(r.Position(), Offset{});
      }
      s.Add(msg.substr(cut));
      TcpReader r(s.get());
      EXPECT_EQ(GetMsg(r), c.want);
      EXPECT_EQ(Consumed(r, s.get()), msg.size());
      EXPECT_EQ(r.RemainingBytes(), 0u);
    }
    // And one byte per segment.
    Stream bytes;
    for (char ch : msg) bytes.Add(std::string(1, ch));
    TcpReader r(bytes.get());
    EXPECT_EQ(GetMsg(r), c.want) << msg;
  }
}

// The in-place decode of a message within one packet gives the byte-wise
// decoder's answer exactly: kind, nodes (texts viewing the same bytes) and
// cursor, for every case and for each case with one byte changed or cut
// off, alone and followed by more bytes in the same packet or the next.
TEST(DecodeMsg, InPlaceAnswersAsTheByteWiseDecoder) {
  auto same = [](const std::vector<std::string>& pieces) {
    Stream a, b;
    for (const std::string& p : pieces) {
      a.Add(p);
      b.Add(p);
    }
    TcpReader ra(a.get()), rb(b.get());
    RespMessage ma, mb;
    const RedisMsgType ka = DecodeMsg(ra, ma);
    const RedisMsgType kb = DecodeMsgByteWise(rb, mb);
    ASSERT_EQ(ka, kb);
    ASSERT_EQ(ra.Position(), rb.Position());
    if (ka < MSG_STRING) return;
    ASSERT_EQ(ma.Nodes().size(), mb.Nodes().size());
    const char* baseA = a.get().packets[0].Payload.data();
    const char* baseB = b.get().packets[0].Payload.data();
    for (size_t i = 0; i < ma.Nodes().size(); ++i) {
      const RespNode& x = ma.Nodes()[i];
      const RespNode& y = mb.Nodes()[i];
      EXPECT_EQ(x.msg, y.msg) << i;
      EXPECT_EQ(x.end, y.end) << i;
      EXPECT_EQ(x.elems, y.elems) << i;
      EXPECT_EQ(x.integer, y.integer) << i;
      EXPECT_EQ(x.text, y.text) << i;
      EXPECT_EQ(x.inlined, y.inlined) << i;
      EXPECT_EQ(x.cut, y.cut) << i;
      if (x.text.data() == nullptr || y.text.data() == nullptr) {
        EXPECT_EQ(x.text.data() == nullptr, y.text.data() == nullptr) << i;
      } else if (pieces.size() == 1) {
        EXPECT_EQ(x.text.data() - baseA, y.text.data() - baseB) << i;
      }
    }
  };
  const std::string alter = "\r\n-0x*$ :+";
  for (const Case& c : Cases()) {
    if (c.in.size() > 200) continue;
    SCOPED_TRACE(runtime::Format("%q", c.in));
    std::vector<std::string> variants = {c.in, c.in + "*1\r\n$1\r\nx\r\n"};
    for (size_t at = 0; at < c.in.size(); ++at) {
      variants.push_back(c.in.substr(0, at));
      for (char ch : alter) {
        std::string v = c.in;
        v[at] = ch;
        variants.push_back(v);
      }
    }
    for (const std::string& v : variants) {
      SCOPED_TRACE(runtime::Format("variant %q", v));
      same({v});
      if (!v.empty()) same({v.substr(0, v.size() / 2), v.substr(v.size() / 2)});
    }
  }
}

// The flat path and the in-place path on their own, over the bytes the
// byte-wise decoder reads: the flat one answers for every array of bulk
// strings that lies whole in them, the in-place one for every message that
// does and decodes cleanly, and each answers as the byte-wise decoder does
// (texts viewing the same bytes, the same length taken). Where they give
// up, nothing about the message is lost, so only a test like this one sees
// a fault in them.
TEST(DecodeMsg, FastPathsEachAnswerAsTheByteWiseDecoder) {
  auto array = [](size_t count, size_t len) {
    std::string s = "*" + std::to_string(count) + "\r\n";
    for (size_t k = 0; k < count; ++k) {
      std::string w(len + k % 3, static_cast<char>('a' + k % 26));
      s += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
    }
    return s;
  };
  std::vector<std::string> flat;
  for (size_t len : {0, 1, 7, 9, 10, 12, 19, 21, 39, 93, 99, 100, 123, 999, 1000, 4096, 65535}) {
    flat.push_back(array(2, len));
  }
  for (size_t count : {1, 3, 9, 10, 12, 21, 99, 100, 123}) flat.push_back(array(count, 5));
  flat.push_back("*1\r\n$131072\r\n" + std::string(131072, 'x') + "\r\n");
  flat.push_back("*2\r\n$3\r\nGET\r\n$03\r\nabc\r\n");  // a leading zero

  auto check = [](const std::string& bytes, bool mustAnswerFlat, bool mustAnswerInPlace) {
    SCOPED_TRACE(runtime::Format("%q", bytes.size() > 80 ? bytes.substr(0, 80) : bytes));
    const FastPathAnswers got = CompareFastPaths(bytes);
    EXPECT_EQ(got.fault, "");
    EXPECT_TRUE(got.flat || !mustAnswerFlat);
    EXPECT_TRUE(got.inPlace || !mustAnswerInPlace);
  };
  for (const std::string& f : flat) {
    check(f, true, true);
    check(f + "*1\r\n$4\r\nPING\r\n", true, true);  // more follows in the same packet
    // Cut anywhere, or one byte changed: either path may give up, and where
    // one answers it agrees.
    for (size_t at = 0; at < f.size() && at < 64; ++at) {
      check(f.substr(0, at), false, false);
      for (char ch : std::string("\r\n-0x*$:9")) {
        std::string v = f;
        v[at] = ch;
        check(v, false, false);
      }
    }
  }
  // Every other shape: the flat path never answers for it; the in-place one
  // answers for each message that decodes cleanly, except a long value.
  for (const Case& c : Cases()) {
    Stream st;
    st.Add(c.in);
    TcpReader r(st.get());
    RespMessage m;
    const RedisMsgType kind = DecodeMsgByteWise(r, m);
    check(c.in, false, kind >= MSG_EMPTY && kind != MSG_LONG);
  }
}

// Out of step, a command is read only where one provably starts: an array
// whose first element names a command of the table, at a line's start (or
// where the byte before is not known).
TEST(FindCommandStart, OnlyWhereACommandProvablyStarts) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // one segment each
    bool afterLineEnd;                // the byte before the first one
    CommandStart want;
    uint64_t skipped;
  };
  const std::string get = "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n";
  const std::vector<Case> cases = {
      {"at the cursor", {get}, true, CommandStart::kFound, 0},
      {"at the cursor, after other bytes", {get}, false, CommandStart::kNone, get.size()},
      {"after a line feed", {"xyz\r\n" + get}, false, CommandStart::kFound, 5},
      {"in any case", {"ab\n*1\r\n$4\r\npInG\r\n"}, false, CommandStart::kFound, 3},
      {"not after other bytes", {"ab*1\r\n$4\r\nPING\r\n"}, true, CommandStart::kNone, 16},
      {"an unknown name", {"\n*1\r\n$4\r\nPONG\r\n\n" + get}, false, CommandStart::kFound, 16},
      {"inline text", {"\nFLUSHALL now\r\nDEL user:1\r\n"}, false, CommandStart::kNone, 27},
      {"a count of none", {"\n*0\r\n$3\r\nGET\r\n"}, false, CommandStart::kNone, 14},
      {"a name that is no bulk string", {"\n*1\r\n+PING\r\n"}, false, CommandStart::kNone, 12},
      {"a name across segments",
       {"\n*1\r\n$8\r\nFLUSH", "ALL\r\n"},
       false,
       CommandStart::kFound,
       1},
      {"a line feed ending the segment before", {"abc\n", get}, false, CommandStart::kFound, 4},
      {"the readable data ends first", {"\n\n*1\r\n$8\r\nFLUS"}, false, CommandStart::kMaybe, 2},
      {"a lone star", {"x\n*"}, false, CommandStart::kMaybe, 2},
      {"nothing readable behind a gap",
       {"ab", "\n*1\r\n$4\r\nPING\r\n"},
       false,
       CommandStart::kNone,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream st;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      st.Add(c.pieces[i], std::string_view(c.name).starts_with("nothing") && i > 0 ? 5 : 0);
    }
    TcpReader r(st.get());
    bool afterLineEnd = c.afterLineEnd;
    uint64_t skipped = 0;
    EXPECT_EQ(FindCommandStart(r, afterLineEnd, skipped), c.want);
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_EQ(Consumed(r, st.get()), c.skipped);
    if (c.want == CommandStart::kFound) {
      RespMessage m;
      EXPECT_EQ(DecodeMsg(r, m), MSG_ARRAY);
    }
  }
  EXPECT_TRUE(KnownCommandName("FLUSHALL"));
  EXPECT_TRUE(KnownCommandName("get"));
  EXPECT_FALSE(KnownCommandName("FLUSHALLX"));
  EXPECT_FALSE(KnownCommandName(""));
}

TEST(GetMsg, LargeBulkAcrossSegmentsAndGaps) {
  const std::string body(100000, 'v');
  const std::string msg = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$100000\r\n" + body + "\r\n";
  Stream s;
  for (size_t at = 0; at < msg.size(); at += 1460) s.Add(msg.substr(at, 1460));
  TcpReader r(s.get());
  EXPECT_EQ(GetMsg(r), Arr({Str("SET"), Str("k"), Str(body)}));

  // The same bytes with a gap before the last segment stay incomplete.
  Stream g;
  g.Add(msg.substr(0, 5000)).Add(msg.substr(5000), 10);
  TcpReader rg(g.get());
  EXPECT_EQ(GetMsg(rg).msg, MSG_INCOMPLETE);
  EXPECT_EQ(rg.Position(), Offset{});
}

// The hot path reads texts in place: a value inside one segment views the
// segment's own bytes; only one that spans segments is copied.
TEST(DecodeMsg, TextsViewThePayloadUnlessTheySpan) {
  Stream s;
  s.Add("*2\r\n$3\r\nGET\r\n$6\r\nab").Add("cdef\r\n");
  const char* first = s.get().packets[0].Payload.data();
  TcpReader r(s.get());
  RespMessage m;
  ASSERT_EQ(DecodeMsg(r, m), MSG_ARRAY);
  ASSERT_EQ(m.Nodes().size(), 3u);
  EXPECT_EQ(m.Root().elems, 2u);
  EXPECT_EQ(m.Nodes()[1].text, "GET");
  EXPECT_EQ(m.Nodes()[1].text.data(), first + 8);
  EXPECT_EQ(m.Nodes()[2].text, "abcdef");
  const auto& p = s.get().packets;
  const char* span = m.Nodes()[2].text.data();
  EXPECT_FALSE(span >= p[0].Payload.data() && span < p[0].Payload.data() + p[0].Payload.size());
  EXPECT_FALSE(span >= p[1].Payload.data() && span < p[1].Payload.data() + p[1].Payload.size());
}

TEST(ReadInt, Errors) {
  struct IntCase {
    std::string in;
    int64_t value;
    const runtime::Error* err;
  };
  const std::vector<IntCase> cases = {
      {"0\r\n", 0, nullptr},
      {"-7\r\n", -7, nullptr},
      {"\r\n", 0, &ErrEmptyInt()},
      {"-\r\n", 0, &ErrEmptyInt()},
      {"12x\r\n", 0, &ErrCorruptInt()},
      {"12\rx", 0, &ErrCorruptInt()},
      {"--1\r\n", 0, &ErrCorruptInt()},
      {"99999999999999999999\r\n", 0, &ErrCorruptInt()},
      {"", 0, &runtime::ErrEOF()},
      {"-", 0, &runtime::ErrEOF()},
      {"12", 0, &runtime::ErrEOF()},
      {"12\r", 0, &runtime::ErrEOF()},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(runtime::Format("%q", c.in));
    Stream s;
    if (!c.in.empty()) s.Add(c.in);
    TcpReader r(s.get());
    auto v = readInt(r);
    if (c.err == nullptr) {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, c.value);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), *c.err);
    }
  }
  EXPECT_EQ(ErrEmptyInt().Text(), "empty int");
  EXPECT_EQ(ErrCorruptInt().Text(), "corrupt int");
}

TEST(RedisPacket, PrintsWithFieldNames) {
  EXPECT_EQ(runtime::Format("%+v", Arr({Str("GET"), Int(3), Arr({})})),
            "{msg:6 payload:[{msg:4 payload:GET} {msg:5 payload:3} {msg:6 payload:[]}]}");
  EXPECT_EQ(runtime::Format("%+v", Kind(MSG_EMPTY)), "{msg:3 payload:<nil>}");
  EXPECT_EQ(runtime::Format("%v", Str("x")), "{4 x}");
}

}  // namespace
}  // namespace qm::proto::redis
