// The per-connection Redis decoder: turns every command of a client's
// rebuilt request stream into a query event, times it against the first
// reply packet and puts it on the query-event queue.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/digest/redis/digest.h"
#include "proto/query/query.h"
#include "proto/redis/event.h"
#include "proto/redis/resp.h"
#include "proto/tcp/sniffer/stream/handler.h"
#include "runtime/ticketchan.h"

namespace qm::proto::redis {

using tcp::sniffer::DecoderResponse;
using tcp::sniffer::Offset;
using tcp::sniffer::PacketTime;

enum RedisTransactionState : uint8_t {
  ST_INIT = 0,            // fresh or cleared; the client is not known
  ST_RESET = 1,           // reset while the client is known
  ST_REQ_PROCESSING = 2,  // an incomplete message waits at startingOffset
  ST_REQ_PROCESSED = 3,   // everything buffered was decoded and dropped
  ST_CORRUPTED = 4,       // undecodable request data was met and dropped
};

using fsmStateMapType = std::unordered_map<RedisTransactionState, std::string>;
// The states' names, as debug lines print them.
const fsmStateMapType& fsmStateMap();

// Whether events carry their command's text. Set once by the configuration
// step before any traffic.
extern std::atomic<bool> SamplingEnabled;

using QueryEventChan = runtime::TicketChan<query::QueryEventPtr>;

// Bytes the events awaiting their reply may hold: one connection's and all
// connections' together. Reaching either sends the connection's waiting
// events at once, timed as a reset times them: they are counted, only their
// durations are lost. 0 means no bound. Set before capture starts.
inline std::atomic<int64_t> ConnPendingLimit{1 << 20};
inline std::atomic<int64_t> TotalPendingLimit{64 << 20};
// A connection's first bytes of waiting events are not counted into
// PendingBytes, so an ordinary exchange touches no shared counter.
inline constexpr int64_t kPendingUncounted = 4096;
// Bytes of waiting events past each connection's uncounted share. Each task
// counts its own part, so an event costs no shared write; this sums them.
int64_t PendingBytes();
// How often a bound sent a connection's events early.
inline std::atomic<uint64_t> PendingOverloads{0};
// What the decoders gave up: request bytes passed over or dropped unread
// (out of step after lost bytes, or undecodable), and commands lost while
// they were arriving.
inline std::atomic<uint64_t> SkippedBytes{0};
inline std::atomic<uint64_t> LostCommands{0};

class RedisConnectionState final : public tcp::sniffer::TcpConnectionHandler {
 public:
  // `events` receives every finished event (the process's query-event
  // queue); a put waits while it is full.
  explicit RedisConnectionState(std::shared_ptr<QueryEventChan> events);
  ~RedisConnectionState() override;

  void OnClear() override;
  void OnConninfo(const common::MetricAgentData& record) override;
  DecoderResponse OnRequest(PacketTime t, TcpReader* reader) override;
  void OnReset() override;
  DecoderResponse OnResponse(PacketTime t, TcpReader* reader) override;
  // Passes over bytes lost inside a value whose length is known: the
  // command is still counted and the commands after it read in step.
  bool OnRequestGap(PacketTime t, TcpReader* reader, uint32_t missing) override;

  RedisTransactionState State() const { return state_; }
  Offset StartingOffset() const { return startingOffset_; }
  const std::string& Origin() const { return origin_; }
  size_t PendingEvents() const { return pendingEvents_.size(); }
  // Bytes the waiting events hold.
  int64_t PendingEventBytes() const { return pendingHeld_; }

 private:
  // Outcome of handling one decoded message.
  struct Handled {
    bool corrupt = false;
    RedisMsgType kind = MSG_CORRUPT;  // of the value that was not a command
    int step = 1;
  };

  // A command with a value too long to hold: the words before and after
  // the value are kept (bounded), the value is passed over as it arrives.
  struct longCommand {
    bool active = false;
    bool command = false;  // element 0 names a command (else no event at the end)
    bool head = false;     // element 0 is still to come
    bool own = false;      // the value being passed over has its word (the last)
    uint64_t skip = 0;     // bytes of the value and its CR LF still to pass
    uint64_t length = 0;   // of the value being passed over
    size_t keep = 0;       // bytes of its head still to copy into its word
    int64_t left = 0;      // elements still to come after it
    size_t bytes = 0;      // held in words
    // The kept words one after another, and where each ends. Made at the
    // connection's first long value and kept while small, so a connection
    // that passes over one long value after another allocates nothing.
    struct Words {
      std::string text;
      std::vector<uint32_t> ends;
    };
    std::unique_ptr<Words> words;

    size_t WordCount() const { return words ? words->ends.size() : 0; }
    std::string_view Word(size_t k) const {
      const uint32_t from = k == 0 ? 0 : words->ends[k - 1];
      return std::string_view(words->text).substr(from, words->ends[k] - from);
    }
    // Adds to the last word.
    void Append(std::string_view more) {
      words->text.append(more);
      words->ends.back() = static_cast<uint32_t>(words->text.size());
    }
    void Reset();
  };
  enum class longStep : uint8_t { more, incomplete, corrupt };

  DecoderResponse processLoop(TcpReader& reader, std::string_view word);
  // Takes up the command of a MSG_LONG message.
  void startLong();
  // Takes up an array at the cursor that is too long to decode whole: its
  // elements are read as they arrive. False when its header is not one.
  bool startLongArray(TcpReader& reader);
  // A command decoded whole that is as long as one read as it arrives: its
  // event gets the words the long one would keep.
  void emitWholeAsLong(std::string_view word, int i);
  void beginLongValue(uint64_t length, bool inCommand);
  // Passes over long values and reads the command's later elements while
  // they are readable: `more` once the command is done or every readable
  // byte was taken.
  longStep resumeLong(TcpReader& reader, std::string_view word, int i);
  // Keeps the next word of a long command: whole while it fits the words'
  // room (or is short), else its head and its length. False when the
  // command has all the words it keeps.
  bool keepLongWord(std::string_view text);
  // The long value is over: its word gets its length.
  void endLongValue();
  // The long command is over: its event, if it names a command.
  void emitLong(std::string_view word, int i);
  // An inline line, cut into words as the server cuts it.
  void inlineCommand(std::string_view line, std::string_view word, int i);
  Handled handleArray(size_t ix, std::string_view word, int i, int step);
  void command(std::string_view c, std::span<const std::string_view> args, size_t ix,
               bool fromArray, std::string_view word, int i, int step);
  void sendEvents(PacketTime end);
  // Request bytes were lost: the command arriving is counted as lost, and
  // decoding is out of step until a command provably starts.
  void loseStep();
  // Counts a new waiting event; over a bound, sends the waiting events.
  void notePending(size_t textBytes);
  void resetConnection();
  void clearConnection();

  // The time to stamp requests with: `t`, or when a flush had none, the
  // latest capture time this connection has seen.
  PacketTime stampOf(PacketTime t);
  // The message (or its node `ix`) as the debug lines print it, with
  // credentials replaced.
  std::string maskedMessage(size_t ix) const;
  // The task's scratch keeps only what ordinary commands need; a huge
  // array or value gives its room back once handled.
  void trimScratch() {
    if (s_->Large()) s_->TrimLarge();
  }

  RedisTransactionState state_ = ST_INIT;
  Offset startingOffset_;
  PacketTime onRequestTs_{};
  PacketTime latestTs_{};
  std::string origin_;
  // The events awaiting their reply, as they go out, and beside them each
  // one's record and request time: stamping a record reads nothing from
  // it, whose lines have mostly left the cache by the time its reply comes.
  struct stamp {
    QueryEvent* ev;
    PacketTime sent;
  };
  std::vector<query::QueryEventPtr> pendingEvents_;
  std::vector<stamp> pendingStamps_;
  int64_t pendingHeld_ = 0;     // bytes of pendingEvents_
  int64_t pendingCounted_ = 0;  // of those, counted into PendingBytes
  std::shared_ptr<QueryEventChan> events_;

  // Room reused from one command to the next. Nothing in it outlives a
  // call, so all the handlers that one task runs share one (thousands of
  // idle connections keep none of it).
  struct Scratch {
    RespMessage msg;
    core::digest::redis::Digester digester;
    std::vector<std::string_view> args;
    std::vector<std::array<char, 24>> ints;
    std::vector<std::string_view> inlineWords;
    std::string inlineText;  // unquoted words of an inline line
    std::string text;

    static constexpr size_t kKeepItems = 1024;
    static constexpr size_t kKeepText = 16 * 1024;
    bool Large() const {
      return msg.Large() || args.capacity() > kKeepItems || inlineWords.capacity() > kKeepItems ||
             ints.capacity() > kKeepItems || inlineText.capacity() > kKeepText ||
             text.capacity() > kKeepText;
    }
    void TrimLarge();
  };
  // The calling task's.
  static Scratch& TaskScratch();

  Scratch* s_ = nullptr;  // the calling task's, set by OnRequest
  longCommand long_;
  bool eventSinceUnknown_ = false;
  // Decoding is in step: the next byte starts a message (a stream seen from
  // its start, or after a complete message). Out of step, a command is read
  // only where one provably starts (FindCommandStart) and another follows it
  // right after its end; `syncAtCursor_` tells whether one may start right
  // at the next byte.
  bool synced_ = true;
  bool syncAtCursor_ = true;
  // In step since the stream's start: the only place inline commands are
  // read.
  bool inlineInStep_ = true;
  // Out of step, a whole command waits for the bytes after it to show it is
  // one (`resyncReplyTs_`: the first reply that went by meanwhile, the time
  // it ends at).
  bool resyncWaiting_ = false;
  // An incomplete message waits at startingOffset_ (`partialTs_`: when its
  // first segment came; `partialBytes_`: its bytes so far), and whether a
  // reply went by since.
  bool partial_ = false;
  bool straddled_ = false;
  PacketTime resyncReplyTs_{};
  PacketTime partialTs_{};
  uint64_t partialBytes_ = 0;
  // The request time of the command being made.
  PacketTime stampTs_{};
};

}  // namespace qm::proto::redis
