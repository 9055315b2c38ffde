// Decoding of Redis request messages (RESP and inline commands) from a
// client's rebuilt byte stream.
//
// A message is decoded whole or not at all: when the readable data ends
// inside it the result is MSG_INCOMPLETE, when it is malformed MSG_CORRUPT,
// and in both cases the reader's cursor is put back at its first byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/tcp/sniffer/stream/reader.h"
#include "runtime/error.h"
#include "runtime/format.h"

namespace qm::proto::redis {

using tcp::sniffer::TcpReader;

enum RedisMsgType : uint8_t {
  MSG_CORRUPT = 1,     // not a request message we accept
  MSG_INCOMPLETE = 2,  // the readable data ended inside the message
  MSG_EMPTY = 3,       // a bare CR LF
  MSG_STRING = 4,      // bulk string, simple string or inline command line
  MSG_INT = 5,
  MSG_ARRAY = 6,
  MSG_ERROR = 7,
  // A bulk string too long to hold, at the top or as an element of the top
  // array: its header is read, its body is not (the caller passes over it).
  MSG_LONG = 8,
};

// Longest bulk string held whole.
inline constexpr int64_t kMaxBulkLen = 0x20000;
// Longest bulk string passed over without being held (the server's own
// limit); a longer announced length is corrupt.
inline constexpr int64_t kMaxLongBulkLen = int64_t{512} << 20;
// Messages at this depth are corrupt: arrays nest at most three levels.
inline constexpr int kMaxDepth = 3;

// One decoded value of a flat message. The elements of an array follow it
// in order, each followed by its own elements, so `end` (the index just past
// the value's subtree) steps from one element to the next.
struct RespNode {
  RedisMsgType msg = MSG_CORRUPT;
  uint32_t end = 0;
  uint32_t elems = 0;     // MSG_ARRAY: number of stored elements
  int64_t integer = 0;    // MSG_INT
  std::string_view text;  // MSG_STRING, MSG_ERROR
  bool inlined = false;   // MSG_STRING: an inline command line, not yet cut into words
  bool cut = false;       // MSG_STRING: a long bulk string; `integer` is its length, no text
};

// A decoded message in flat form, reused from one decode to the next so the
// common path allocates nothing. Texts view the reader's data: they are valid
// until the reader goes away or drops the segments (TrimAndSave, Clear).
class RespMessage {
 public:
  RedisMsgType Kind() const { return kind_; }
  // The nodes of a message of kind MSG_STRING, MSG_INT, MSG_ARRAY or
  // MSG_ERROR; node 0 is the message itself. Empty for the other kinds.
  const std::vector<RespNode>& Nodes() const {
    if (words_ > 0 && nodes_.empty()) buildNodes();
    return nodes_;
  }
  const RespNode& Root() const { return Nodes().front(); }
  // MSG_LONG: elements of the top array still to come after the long one
  // (0 for a long bulk string at the top). The long one is the last node.
  int64_t LongLeft() const { return longLeft_; }

  // An array of bulk strings alone, the shape of nearly every request, is
  // kept as its elements' texts (their nodes are built only when asked
  // for); empty for any other message.
  std::span<const std::string_view> Words() const { return {texts_.data(), words_}; }

  // Gives back the storage of an unusually large message: a connection
  // keeps only what ordinary commands need.
  void Trim() {
    if (Large()) trimLarge();
  }
  bool Large() const { return nodes_.capacity() > kKeepItems || texts_.capacity() > kKeepItems; }

 private:
  friend RedisMsgType DecodeMsg(TcpReader& reader, RespMessage& out);
  friend RedisMsgType DecodeMsgByteWise(TcpReader& reader, RespMessage& out);
  friend RedisMsgType DecodeElement(TcpReader& reader, RespMessage& out);
  friend RedisMsgType DecodeCut(TcpReader& reader, RespMessage& out);
  void reset() {
    nodes_.clear();
    longLeft_ = 0;
    words_ = 0;
  }
  void buildNodes() const;
  void trimLarge();
  static constexpr size_t kKeepItems = 1024;

  RedisMsgType kind_ = MSG_CORRUPT;
  int64_t longLeft_ = 0;
  mutable std::vector<RespNode> nodes_;
  std::vector<std::string_view> texts_;  // Words(): the first words_ of them
  size_t words_ = 0;
};

// Decodes one message at the reader's cursor into `out`. On kinds
// MSG_EMPTY to MSG_ERROR the cursor stands after the message; on MSG_CORRUPT
// and MSG_INCOMPLETE where the message began.
RedisMsgType DecodeMsg(TcpReader& reader, RespMessage& out);

// The same decode through the reader's byte-wise reads alone: what
// DecodeMsg falls back on for a message it cannot decode within one packet
// (tests and the fuzz target hold the two to the same answers).
RedisMsgType DecodeMsgByteWise(TcpReader& reader, RespMessage& out);

// As DecodeMsgByteWise, but a bulk string of the top or the top array whose
// body is not wholly readable is MSG_LONG, with the cursor after its header:
// a decoder that knows bytes of that body are lost passes over the rest.
RedisMsgType DecodeCut(TcpReader& reader, RespMessage& out);

// The two paths DecodeMsg tries first, each on its own, over the readable
// bytes of one packet: the flat one takes an array of bulk strings into
// `texts` (the first `words` of them), the in-place one any message into
// `nodes`; `taken` is the bytes the message spans. Each answers false
// where it leaves the message to the next path, and where it answers, it
// answers as DecodeMsgByteWise does (tests hold them to it).
bool DecodeFlatArray(std::string_view bytes, std::vector<std::string_view>& texts, size_t& words,
                     size_t& taken);
bool DecodeInPlace(std::string_view bytes, std::vector<RespNode>& nodes, RedisMsgType& kind,
                   size_t& taken);

// Decodes one element of a top array at the cursor, as DecodeMsg does the
// elements of an array it reads whole; a long bulk string is MSG_LONG with
// the cursor after its header.
RedisMsgType DecodeElement(TcpReader& reader, RespMessage& out);

// Where a command provably starts in bytes of unknown place (after a gap,
// or in a connection taken up in the middle): an array header whose first
// element is a bulk string naming a command of the command table.
enum class CommandStart : uint8_t {
  kFound,  // the cursor is at a command start
  kMaybe,  // the cursor is where one may start: the readable data ends first
  kNone,   // every readable byte was passed over
};

// Moves the cursor to the first command start in the readable data that
// lies right after a line feed, or at the cursor when `afterLineEnd` says
// the byte before it was one (or is unknown), adding the bytes passed over
// to `skipped`. With kNone, `afterLineEnd` tells whether the last byte
// passed over was a line feed.
CommandStart FindCommandStart(TcpReader& reader, bool& afterLineEnd, uint64_t& skipped);

// Whether a command starts right at the cursor, which does not move.
CommandStart CommandAt(TcpReader& reader);

// Whether `name`, in any case, is a command of the command table.
bool KnownCommandName(std::string_view name);

// A decoded message as a tree of owned values.
struct RedisPacket {
  RedisMsgType msg = MSG_CORRUPT;
  std::variant<std::monostate, std::string, int64_t, std::vector<RedisPacket>> payload;

  friend bool operator==(const RedisPacket&, const RedisPacket&) = default;
};

// Prints as a record: "{msg:6 payload:[{msg:4 payload:GET}]}" for %+v.
void FormatValue(runtime::FormatState& st, const RedisPacket& p, char verb);

// The subtree of node `ix` of a flat message as a tree; a MSG_LONG message
// as a whole is its kind alone.
RedisPacket ToPacket(const RespMessage& m, size_t ix = 0);

// Decodes one message at the reader's cursor, as DecodeMsg, into a tree.
RedisPacket GetMsg(TcpReader& reader);

// An optional "-" and decimal digits up to CR LF. Errors: runtime::ErrEOF()
// when the data ends first, ErrEmptyInt() without a digit, ErrCorruptInt()
// for any other byte or a value outside 64 bits.
runtime::Result<int64_t> readInt(TcpReader& reader);

const runtime::Error& ErrEmptyInt();    // "empty int"
const runtime::Error& ErrCorruptInt();  // "corrupt int"

}  // namespace qm::proto::redis
