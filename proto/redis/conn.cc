#include "proto/redis/conn.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/digest/redis/words.h"
#include "log/log.h"
#include "runtime/blockpool.h"
#include "runtime/clock.h"

namespace qm::proto::redis {

namespace dr = core::digest::redis;
using tcp::sniffer::DecoderDone;
using tcp::sniffer::DecoderNeedMore;

std::atomic<bool> SamplingEnabled{true};

const fsmStateMapType& fsmStateMap() {
  static const fsmStateMapType names = {
      {ST_INIT, "ST_INIT"},
      {ST_RESET, "ST_RESET"},
      {ST_REQ_PROCESSING, "ST_REQ_PROCESSING"},
      {ST_REQ_PROCESSED, "ST_REQ_PROCESSED"},
      {ST_CORRUPTED, "ST_CORRUPTED"},
  };
  return names;
}

namespace {

const std::string& stateName(RedisTransactionState s) {
  static const std::string none;
  auto it = fsmStateMap().find(s);
  return it == fsmStateMap().end() ? none : it->second;
}

// Durations outside [1µs, 1s) say nothing about the command (a lost or
// late reply); they are recorded as 1µs.
runtime::Duration clampDuration(runtime::Duration d) {
  using std::chrono::nanoseconds;
  if (d < nanoseconds(1000) || d >= nanoseconds(1000000000)) return nanoseconds(1000);
  return d;
}

// The command text with credential words replaced, for debug lines.
std::string maskedCommand(std::string_view c, std::span<const std::string_view> args) {
  dr::CommandWords w(c, args);
  if (!dr::MayHoldCredentials(w)) return std::string(c);
  std::string out;
  for (size_t k = 0; k < w.FromCommand(); ++k) {
    if (k > 0) out.push_back(' ');
    if (dr::IsCredentialArg(w, k)) {
      out.push_back('?');
    } else {
      out.append(w[k]);
    }
  }
  return out;
}

// The argument text of an array element: a string's text, an integer's
// decimal form (written to `buf`, which an integer needs), "?" for
// anything else.
std::string_view argText(const RespNode& n, std::array<char, 24>* buf) {
  switch (n.msg) {
    case MSG_STRING:
      return n.text;
    case MSG_INT: {
      auto r = std::to_chars(buf->data(), buf->data() + buf->size(), n.integer);
      return std::string_view(buf->data(), r.ptr - buf->data());
    }
    default:
      return "?";
  }
}

// Bytes of a long value's head that its word keeps, and what the words of
// one long command may hold in all: a word past that room keeps its head
// and its length, and words past the count are not kept.
constexpr size_t kLongHead = 32;
constexpr size_t kLongWordBytes = 64 * 1024;
constexpr size_t kLongWords = 1024;
// A command longer than this is read as it arrives, each element once,
// rather than decoded again from its start as each segment of it comes
// (a bulk MSET of megabytes in segments of 1460 bytes); its event keeps the
// words of a long command, also when it happens to be readable whole. Room
// for one value held whole and more.
constexpr size_t kLongCommand = 2 * static_cast<size_t>(kMaxBulkLen);

}  // namespace

namespace {

// PendingBytes in parts: one per task that counts, written by that task
// alone (a load and a store, no locked step), and one shared by the tasks
// beyond the table.
constexpr int kPendingParts = 64;
struct alignas(64) pendingPart {
  std::atomic<int64_t> bytes{0};
};
pendingPart pendingParts[kPendingParts];
std::atomic<int> pendingPartsUsed{0};

void addPending(int64_t delta) {
  thread_local const int mine = pendingPartsUsed.fetch_add(1, std::memory_order_relaxed);
  if (mine < kPendingParts - 1) {
    std::atomic<int64_t>& b = pendingParts[mine].bytes;
    b.store(b.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  } else {
    pendingParts[kPendingParts - 1].bytes.fetch_add(delta, std::memory_order_relaxed);
  }
}

}  // namespace

int64_t PendingBytes() {
  const int used = std::min(pendingPartsUsed.load(std::memory_order_relaxed), kPendingParts);
  int64_t sum = 0;
  for (int k = 0; k < used; ++k) sum += pendingParts[k].bytes.load(std::memory_order_relaxed);
  return sum;
}

RedisConnectionState::RedisConnectionState(std::shared_ptr<QueryEventChan> events)
    : events_(std::move(events)) {}

RedisConnectionState::~RedisConnectionState() {
  if (pendingCounted_ != 0) addPending(-pendingCounted_);
}

void RedisConnectionState::notePending(size_t textBytes) {
  // The record, its shared block and its three texts.
  constexpr int64_t kEventCost = sizeof(QueryEvent) + 64;
  pendingHeld_ += kEventCost + static_cast<int64_t>(textBytes);
  const int64_t counted = std::max<int64_t>(0, pendingHeld_ - kPendingUncounted);
  if (counted != pendingCounted_) {
    addPending(counted - pendingCounted_);
    pendingCounted_ = counted;
  }
  const int64_t own = ConnPendingLimit.load(std::memory_order_relaxed);
  const int64_t all = TotalPendingLimit.load(std::memory_order_relaxed);
  if ((own > 0 && pendingHeld_ > own) || (all > 0 && counted > 0 && PendingBytes() > all)) {
    PendingOverloads.fetch_add(1, std::memory_order_relaxed);
    log::Debugf("{%s} %d events without a reply over their bound: sent untimed", origin_,
                pendingEvents_.size());
    sendEvents(PacketTime{});
  }
}

RedisConnectionState::Scratch& RedisConnectionState::TaskScratch() {
  thread_local Scratch s;
  return s;
}

PacketTime RedisConnectionState::stampOf(PacketTime t) {
  if (t != PacketTime{}) {
    latestTs_ = t;
    return t;
  }
  // A flush without a capture time of its own; never stamp a zero date.
  if (latestTs_ == PacketTime{}) latestTs_ = runtime::GetClock().Now();
  return latestTs_;
}

void RedisConnectionState::OnClear() {
  if (log::Enabled(log::kDebug)) {
    log::Debugf("{%s} #### OnClear state %d %s", origin_, static_cast<int>(state_),
                stateName(state_));
  }
  clearConnection();
}

void RedisConnectionState::OnConninfo(const common::MetricAgentData&) {}

DecoderResponse RedisConnectionState::OnRequest(PacketTime t, TcpReader* reader) {
  if (origin_.empty() && reader != nullptr) origin_ = reader->GetOrigin();
  if (log::Enabled(log::kDebug)) {
    if (state_ == ST_INIT) {
      log::Debugf("{%s} #### OnRequest state %d %s INIT->RESET reader=%t", origin_,
                  static_cast<int>(state_), stateName(state_), reader != nullptr);
    } else {
      log::Debugf("{%s} #### OnRequest state %d %s ofs=%v reader=%t", origin_,
                  static_cast<int>(state_), stateName(state_), startingOffset_, reader != nullptr);
    }
  }
  if (state_ == ST_INIT) state_ = ST_RESET;
  if (reader == nullptr) {
    if (t != PacketTime{}) latestTs_ = t;
    // Request bytes were given up or never seen: what comes next may start
    // anywhere in a command, and the one that was arriving is lost.
    loseStep();
    sendEvents(t);
    return DecoderDone;
  }
  if (state_ == ST_REQ_PROCESSING) {
    reader->Load(startingOffset_);
  } else {
    state_ = ST_REQ_PROCESSING;
  }
  onRequestTs_ = stampOf(t);
  s_ = &TaskScratch();
  return processLoop(*reader, "Request");
}

void RedisConnectionState::OnReset() { resetConnection(); }

DecoderResponse RedisConnectionState::OnResponse(PacketTime t, TcpReader* reader) {
  if (log::Enabled(log::kDebug)) {
    log::Debugf("{%s} #### OnResponse state %d %s ofs=%v", origin_, static_cast<int>(state_),
                stateName(state_), startingOffset_);
  }
  if (t != PacketTime{}) latestTs_ = t;
  // A reply packet while a command is still arriving: that command is timed
  // from its own first segment (the reply belongs to the commands before).
  if (reader != nullptr && (partial_ || long_.active)) straddled_ = true;
  if (reader != nullptr && resyncWaiting_ && resyncReplyTs_ == PacketTime{}) resyncReplyTs_ = t;
  sendEvents(t);
  return DecoderDone;
}

void RedisConnectionState::loseStep() {
  if (partial_ || long_.active) {
    LostCommands.fetch_add(1, std::memory_order_relaxed);
    if (partialBytes_ > 0) SkippedBytes.fetch_add(partialBytes_, std::memory_order_relaxed);
    log::Debugf("{%s} Request given up: a command of which %d bytes had arrived", origin_,
                partialBytes_);
  }
  partial_ = false;
  partialBytes_ = 0;
  straddled_ = false;
  startingOffset_.Reset();
  // The data a long value was being passed over in is gone.
  long_.Reset();
  synced_ = false;
  syncAtCursor_ = true;
  inlineInStep_ = false;
  resyncWaiting_ = false;
  resyncReplyTs_ = {};
}

DecoderResponse RedisConnectionState::processLoop(TcpReader& reader, std::string_view word) {
  int i = 0;
  eventSinceUnknown_ = false;
  // The command that was arriving when a reply went by is timed from its
  // own first segment; those after it from this call.
  stampTs_ = straddled_ ? partialTs_ : onRequestTs_;
  straddled_ = false;
  uint64_t skipped = 0;  // passed over while out of step
  bool gaveUp = false;   // undecodable data met in this call
  auto noteSkipped = [&] {
    if (skipped == 0) return;
    SkippedBytes.fetch_add(skipped, std::memory_order_relaxed);
    log::Debugf("{%s} %s[%d/%d] SKIPPED %d bytes: no command provably starts in them", origin_,
                word, i, 1, skipped);
    skipped = 0;
    gaveUp = true;
  };
  auto incomplete = [&] {
    noteSkipped();
    log::Debugf("{%s} %s[%d/%d] EOF PACKET", origin_, word, i, 1);
    startingOffset_ = reader.TrimAndSave();
    if (!partial_ || i > 0) {
      // A new message waits: its time and size, should it be lost. A long
      // command taken up in this call has its first segment's time already.
      if (!long_.active) partialTs_ = reader.Timestamp();
      straddled_ = false;
    } else {
      straddled_ = stampTs_ != onRequestTs_;
    }
    partial_ = true;
    partialBytes_ = reader.RemainingBytes();
    trimScratch();
    return DecoderNeedMore;
  };
  // After the first message the commands are stamped with this call's time.
  auto next = [&] {
    ++i;
    stampTs_ = onRequestTs_;
  };
  for (;;) {
    Handled h;
    if (long_.active) {
      const longStep st = resumeLong(reader, word, i);
      if (st == longStep::incomplete) return incomplete();
      if (st == longStep::corrupt) {
        h = Handled{.corrupt = true, .kind = MSG_LONG, .step = 1};
      } else if (!long_.active) {
        next();  // the long command is done
      }
    }
    if (!h.corrupt) {
      // A long value still being passed over has taken every readable byte.
      if (long_.active || !reader.HasReadable()) break;
      // The server reads a request not starting with "*" as an inline
      // command. After bytes were lost, text in a value may read as one:
      // inline commands are read only in a stream in step from its start.
      if (synced_ && !inlineInStep_ && !reader.Peek().empty() && reader.Peek().front() != '*') {
        synced_ = false;
        syncAtCursor_ = false;
      }
      Offset candidate;
      const bool resync = !synced_;
      if (resync) {
        // Out of step: only a command that provably starts is read, never
        // value bytes that happen to look like one.
        const CommandStart c = FindCommandStart(reader, syncAtCursor_, skipped);
        if (c == CommandStart::kNone) break;
        syncAtCursor_ = true;
        if (c == CommandStart::kMaybe) return incomplete();
        candidate = reader.Position();
      }
      const Offset at = reader.Position();
      const RedisMsgType kind = DecodeMsg(reader, s_->msg);
      if (resync && kind != MSG_INCOMPLETE && kind != MSG_CORRUPT) {
        // Text in a value may hold one command, rarely two in a row: a
        // command found out of step is taken only when another starts right
        // after it. A long value is passed over unchecked, so one found
        // there is not taken at all.
        const CommandStart after = kind == MSG_LONG       ? CommandStart::kNone
                                   : reader.HasReadable() ? CommandAt(reader)
                                                          : CommandStart::kMaybe;
        if (after != CommandStart::kFound) {
          reader.Load(candidate);
          if (after == CommandStart::kMaybe) {
            resyncWaiting_ = true;
            return incomplete();
          }
          skipped += reader.Skip(1);
          syncAtCursor_ = false;
          resyncWaiting_ = false;
          resyncReplyTs_ = {};
          continue;
        }
      }
      switch (kind) {
        case MSG_INCOMPLETE:
          if (reader.RemainingBytes() < kLongCommand) return incomplete();
          if (resync) {
            // Out of step, a command this long cannot be shown to be one.
            skipped += reader.Skip(1);
            syncAtCursor_ = false;
            continue;
          }
          if (reader.Peek().front() == '*') {
            if (!partial_ || i > 0) partialTs_ = reader.Timestamp();
            if (startLongArray(reader)) continue;
          }
          // Not an array: the server refuses an inline request this long.
          h = Handled{.corrupt = true, .kind = MSG_CORRUPT, .step = 1};
          break;
        case MSG_EMPTY:
          break;
        case MSG_LONG:
          partialTs_ = reader.Timestamp();
          startLong();
          synced_ = true;
          noteSkipped();
          continue;  // counted once it is done
        case MSG_STRING:
          if (s_->msg.Root().inlined) {
            inlineCommand(s_->msg.Root().text, word, i);
          } else {
            command(s_->msg.Root().text, {}, 0, false, word, i, 1);
          }
          break;
        case MSG_ARRAY:
          if (reader.BytesSince(at) > kLongCommand) {
            emitWholeAsLong(word, i);
            break;
          }
          // The common request, its words alone, goes straight to its
          // command; handleArray does the same after its debug line.
          if (const auto words = s_->msg.Words(); !words.empty() && !log::Enabled(log::kDebug)) {
            command(words[0], words.subspan(1), 0, true, word, i, 2);
          } else {
            h = handleArray(0, word, i, 1);
          }
          break;
        default:
          h = Handled{.corrupt = true, .kind = kind, .step = 1};
          break;
      }
      if (!h.corrupt && !synced_) {
        synced_ = true;
        noteSkipped();
        // A reply that went by while it waited was its own.
        if (resyncReplyTs_ != PacketTime{}) sendEvents(resyncReplyTs_);
        resyncWaiting_ = false;
        resyncReplyTs_ = {};
      }
    }
    if (h.corrupt) {
      if (synced_) {
        log::Debugf("{%s} %s[%d/%d] CORRUPT PACKET [%d]", origin_, word, i, h.step,
                    static_cast<int>(h.kind));
      }
      long_.Reset();
      synced_ = false;
      inlineInStep_ = false;
      // Undecodable bytes end what can be read in step; a message that
      // could not be read at all starts the search one byte on.
      syncAtCursor_ = h.kind != MSG_CORRUPT && h.kind != MSG_LONG;
      if (h.kind == MSG_CORRUPT) skipped += reader.Skip(1);
      gaveUp = true;
    }
    next();
  }
  noteSkipped();
  log::Debugf("{%s} %s consumed packets containing %d msg", origin_, word, i);
  state_ = gaveUp ? ST_CORRUPTED : ST_REQ_PROCESSED;
  startingOffset_.Reset();
  partial_ = false;
  partialBytes_ = 0;
  straddled_ = false;
  reader.Clear();
  trimScratch();
  return DecoderDone;
}

RedisConnectionState::Handled RedisConnectionState::handleArray(size_t ix, std::string_view word,
                                                                int i, int step) {
  if (log::Enabled(log::kDebug)) {
    const uint32_t elems = s_->msg.Nodes()[ix].elems;
    if (step == 1) {
      log::Debugf("{%s} %s[%d/%d] OK PACKET [arraylen:%d] %+v", origin_, word, i, step, elems,
                  maskedMessage(ix));
    } else {
      log::Debugf("{%s} %s[%d/%d] [arraylen:%d]", origin_, word, i, step, elems);
    }
  }
  // An array of strings alone: its texts are the command and its arguments.
  if (const auto words = s_->msg.Words(); !words.empty()) {
    command(words[0], words.subspan(1), ix, true, word, i, step + 1);
    return {};
  }
  const auto& nodes = s_->msg.Nodes();
  const RespNode& a = nodes[ix];
  if (a.elems == 0) return {};
  const size_t first = ix + 1;
  const RespNode& head = nodes[first];

  // The arguments: every element after the first. Integers need room for
  // their decimal text; it is sized before any view into it is taken.
  size_t ints = 0;
  for (size_t j = head.end; j < a.end; j = nodes[j].end) ints += nodes[j].msg == MSG_INT;
  if (s_->ints.size() < ints) s_->ints.resize(ints);
  s_->args.clear();
  size_t k = 0;
  for (size_t j = head.end; j < a.end; j = nodes[j].end) {
    s_->args.push_back(argText(nodes[j], nodes[j].msg == MSG_INT ? &s_->ints[k++] : nullptr));
  }

  switch (head.msg) {
    case MSG_STRING:
      command(head.text, s_->args, ix, true, word, i, step + 1);
      return {};
    case MSG_ARRAY:
      // Its own elements replace the outer arguments.
      return handleArray(first, word, i, step + 1);
    default:
      return Handled{.corrupt = true, .kind = head.msg, .step = step + 1};
  }
}

void RedisConnectionState::longCommand::Reset() {
  // Its fields change only while active, and every end of that comes here:
  // an inactive one is as this would leave it (a reset per request).
  if (!active) return;
  std::unique_ptr<Words> kept = std::move(words);
  *this = longCommand{};
  // What a command with a few short words needs stays; more goes back.
  constexpr size_t kKeepText = 256;
  constexpr size_t kKeepWords = 16;
  if (kept && kept->text.capacity() <= kKeepText && kept->ends.capacity() <= kKeepWords) {
    kept->text.clear();
    kept->ends.clear();
    words = std::move(kept);
  }
}

bool RedisConnectionState::keepLongWord(std::string_view text) {
  if (long_.WordCount() >= kLongWords) return false;
  if (!long_.words) long_.words = std::make_unique<longCommand::Words>();
  std::string& kept = long_.words->text;
  const size_t from = kept.size();
  if (long_.bytes + text.size() <= kLongWordBytes || text.size() <= kLongHead) {
    kept.append(text);
  } else {
    // Past the room a word still holds its place, so the words after it
    // stay where the digest looks for them.
    std::array<char, 24> digits;
    const auto r = std::to_chars(digits.data(), digits.data() + digits.size(), text.size());
    kept.append(text.substr(0, kLongHead));
    kept.append("...[");
    kept.append(digits.data(), r.ptr);
    kept.append(" bytes]");
  }
  long_.words->ends.push_back(static_cast<uint32_t>(kept.size()));
  long_.bytes += kept.size() - from;
  return true;
}

void RedisConnectionState::beginLongValue(uint64_t length, bool inCommand) {
  long_.length = length;
  long_.skip = length + 2;
  long_.own = inCommand && keepLongWord({});
  long_.keep = long_.own ? kLongHead : 0;
}

void RedisConnectionState::startLong() {
  const auto& nodes = s_->msg.Nodes();
  long_.Reset();
  long_.active = true;
  long_.left = s_->msg.LongLeft();
  const uint64_t length = static_cast<uint64_t>(nodes.back().integer);
  if (nodes.front().msg != MSG_ARRAY) {
    // A long string at the top names no command; it is only passed over.
    beginLongValue(length, false);
    return;
  }
  // A command named by a string; any other element 0 makes no event.
  long_.command = nodes[1].msg == MSG_STRING && !nodes[1].cut;
  std::array<char, 24> buf;
  for (size_t j = 1; j + 1 < nodes.size(); j = nodes[j].end) keepLongWord(argText(nodes[j], &buf));
  beginLongValue(length, true);
}

bool RedisConnectionState::startLongArray(TcpReader& reader) {
  const Offset start = reader.Position();
  auto star = reader.ReadByte();
  auto n = readInt(reader);
  if (!star || *star != '*' || !n || *n < 1) {
    reader.Load(start);
    return false;
  }
  long_.Reset();
  long_.active = true;
  long_.head = true;
  long_.left = *n;
  return true;
}

void RedisConnectionState::emitWholeAsLong(std::string_view word, int i) {
  const auto& nodes = s_->msg.Nodes();
  long_.Reset();
  long_.active = true;
  long_.command = nodes.size() > 1 && nodes[1].msg == MSG_STRING;
  std::array<char, 24> buf;
  for (size_t j = 1; j < nodes.size(); j = nodes[j].end) keepLongWord(argText(nodes[j], &buf));
  emitLong(word, i);
}

RedisConnectionState::longStep RedisConnectionState::resumeLong(TcpReader& reader,
                                                                std::string_view word, int i) {
  while (long_.active) {
    if (long_.skip > 0) {
      if (long_.keep > 0) {
        const size_t n = std::min<size_t>(long_.keep, reader.RemainingBytes());
        if (auto head = reader.ReadView(n); head && long_.own) long_.Append(*head);
        long_.keep -= n;
        long_.skip -= n;
        long_.bytes += n;
        if (long_.keep > 0) return longStep::more;
      }
      if (long_.skip > 2) {
        long_.skip -= reader.Skip(long_.skip - 2);
        if (long_.skip > 2) return longStep::more;
      }
      while (long_.skip > 0) {
        auto b = reader.ReadByte();
        if (!b) return longStep::more;
        if (*b != (long_.skip == 2 ? '\r' : '\n')) return longStep::corrupt;
        --long_.skip;
      }
      endLongValue();
    }
    if (long_.left == 0) {
      emitLong(word, i);
      return longStep::more;
    }
    const RedisMsgType kind = DecodeElement(reader, s_->msg);
    if (kind == MSG_INCOMPLETE) return longStep::incomplete;
    if (kind == MSG_CORRUPT) return longStep::corrupt;
    --long_.left;
    if (long_.head && kind != MSG_EMPTY) {
      // Element 0 names the command only as a whole string.
      long_.head = false;
      long_.command = kind == MSG_STRING;
    }
    if (kind == MSG_LONG) {
      beginLongValue(static_cast<uint64_t>(s_->msg.Root().integer), true);
    } else if (kind != MSG_EMPTY) {
      std::array<char, 24> buf;
      keepLongWord(argText(s_->msg.Root(), &buf));
    }
  }
  return longStep::more;
}

void RedisConnectionState::endLongValue() {
  // The value's word shows its head and that the rest was cut.
  if (long_.own) {
    std::array<char, 24> digits;
    const auto r = std::to_chars(digits.data(), digits.data() + digits.size(), long_.length);
    long_.Append("...[");
    long_.Append(std::string_view(digits.data(), r.ptr - digits.data()));
    long_.Append(" bytes]");
  }
  long_.own = false;
  long_.skip = 0;
  long_.keep = 0;
}

void RedisConnectionState::emitLong(std::string_view word, int i) {
  if (long_.command && long_.WordCount() > 0) {
    s_->args.clear();
    for (size_t k = 1; k < long_.WordCount(); ++k) s_->args.push_back(long_.Word(k));
    command(long_.Word(0), s_->args, 0, true, word, i, 2);
  }
  long_.Reset();
}

bool RedisConnectionState::OnRequestGap(PacketTime t, TcpReader* reader, uint32_t missing) {
  if (!synced_) return false;
  s_ = &TaskScratch();
  if (reader != nullptr) {
    // The command waiting at startingOffset_ may be one whose value runs
    // into the gap: its header whole, the rest of its value of known length.
    if (!partial_ || long_.active) return false;
    reader->Load(startingOffset_);
    if (DecodeCut(*reader, s_->msg) != MSG_LONG) return false;
    onRequestTs_ = stampOf(t);
    stampTs_ = straddled_ ? partialTs_ : onRequestTs_;
    startLong();
    partial_ = false;
    partialBytes_ = 0;
    startingOffset_.Reset();
    // Its value's head as far as it came, then the gap within it.
    resumeLong(*reader, "Request", 0);
    reader->Clear();
    state_ = ST_REQ_PROCESSED;
  }
  if (!long_.active || long_.skip == 0) return false;
  const uint64_t body = long_.skip >= 2 ? long_.skip - 2 : 0;
  if (missing <= body) {
    // Inside the value: its end is still to come, and is checked.
    long_.skip -= missing;
    if (long_.own && long_.keep > 0) long_.keep = 0;
    log::Debugf("{%s} Request passed over %d missing bytes inside a value", origin_, missing);
    return true;
  }
  // The value ends inside the gap: the command was sent all the same. What
  // follows is in step only when the gap ends with the command.
  const bool exact = missing == long_.skip && long_.left == 0;
  endLongValue();
  long_.left = 0;
  emitLong("Request", 0);
  return exact;
}

void RedisConnectionState::inlineCommand(std::string_view line, std::string_view word, int i) {
  // The server refuses a line with unbalanced quotes and ignores one
  // without words; neither runs a command.
  if (!dr::SplitInlineArgs(line, s_->inlineText, s_->inlineWords) || s_->inlineWords.empty())
    return;
  const std::span<const std::string_view> words(s_->inlineWords);
  // A quoted command word with blanks in it names no command.
  if (dr::TrimSpace(words[0]).size() != words[0].size() ||
      words[0].find_first_of(" \t\n\r\v\f") != std::string_view::npos) {
    return;
  }
  command(words[0], words.subspan(1), 0, false, word, i, 1);
}

void RedisConnectionState::command(std::string_view c, std::span<const std::string_view> args,
                                   size_t ix, bool fromArray, std::string_view word, int i,
                                   int step) {
  const dr::Digested d = s_->digester.Digest(c, args);
  if (d.verb.empty()) {
    if (eventSinceUnknown_ && log::Enabled(log::kDebug)) {
      if (fromArray) {
        log::Debugf("{%s} %s[%d/%d] [UNKVERB:%s]", origin_, word, i, step, maskedCommand(c, args));
      } else {
        log::Debugf("{%s} %s[%d/%d] [UNKVERB:%s] %+v", origin_, word, i, step,
                    maskedCommand(c, args), maskedMessage(ix));
      }
    }
    eventSinceUnknown_ = false;
    return;
  }
  const bool sampling = SamplingEnabled.load(std::memory_order_relaxed);
  QueryEvent::Fields f;
  f.query = d.id;
  f.origin = origin_;
  f.verb = d.verb;
  f.digest = d.digest;
  f.timestamp = stampTs_;
  f.samplingDisabled = !sampling;
  // Most sample texts are the words as they came: the record copies them
  // itself, with no text built in between.
  const dr::JoinedWords joined{c, args};
  if (sampling && !d.credentials && joined.Trimmed()) {
    f.joined = &joined;
    f.joinedSize = joined.Size();
  } else if (sampling) {
    s_->text.clear();
    dr::AppendSampleText(s_->text, c, args, d.credentials);
    f.text = s_->text;
  }
  // From the pool: the consumer's release hands the record's block back.
  auto ev = std::allocate_shared<QueryEvent>(runtime::PoolAllocator<QueryEvent>(), f);
  pendingStamps_.push_back({ev.get(), stampTs_});
  pendingEvents_.push_back(std::move(ev));
  eventSinceUnknown_ = true;
  // The texts' sizes from what the record was made of, not read back from it.
  const size_t text = f.joined != nullptr ? f.joinedSize : f.text.size();
  notePending(text + f.digest.size() + f.origin.size());
}

void RedisConnectionState::sendEvents(PacketTime end) {
  if (pendingEvents_.empty()) return;
  if (end == PacketTime{}) end = pendingStamps_.back().sent;
  // The records' lines asked for ahead of their writes, so the misses
  // overlap rather than fill the store queue one after another.
  constexpr size_t kAhead = 8;
  const size_t n = pendingStamps_.size();
  for (size_t k = 0; k < n && k < kAhead; ++k) pendingStamps_[k].ev->PrefetchDuration();
  for (size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) pendingStamps_[k + kAhead].ev->PrefetchDuration();
    const stamp& s = pendingStamps_[k];
    s.ev->SetDuration(clampDuration(end - s.sent));
  }
  pendingStamps_.clear();
  // One hand-off for all the commands this reply ends (a pipeline).
  events_->SendAll(pendingEvents_);
  pendingEvents_.clear();
  if (pendingCounted_ != 0) addPending(-pendingCounted_);
  pendingCounted_ = 0;
  pendingHeld_ = 0;
}

void RedisConnectionState::resetConnection() {
  // Partial state dropped: whatever comes next may start anywhere in it.
  if (partial_ || long_.active) loseStep();
  startingOffset_.Reset();
  if (!pendingEvents_.empty()) sendEvents(PacketTime{});
  state_ = origin_.empty() ? ST_INIT : ST_RESET;
}

void RedisConnectionState::clearConnection() {
  origin_.clear();
  resetConnection();
  // A new stream (its start seen, or told otherwise by the reassembly).
  synced_ = true;
  syncAtCursor_ = true;
  inlineInStep_ = true;
  resyncWaiting_ = false;
  resyncReplyTs_ = {};
}

void RedisConnectionState::Scratch::TrimLarge() {
  msg.Trim();
  if (args.capacity() > kKeepItems) std::vector<std::string_view>().swap(args);
  if (inlineWords.capacity() > kKeepItems) std::vector<std::string_view>().swap(inlineWords);
  if (inlineText.capacity() > kKeepText) std::string().swap(inlineText);
  if (ints.capacity() > kKeepItems) std::vector<std::array<char, 24>>().swap(ints);
  if (text.capacity() > kKeepText) std::string().swap(text);
}

std::string RedisConnectionState::maskedMessage(size_t ix) const {
  RedisPacket p = ToPacket(s_->msg, ix);
  const auto& nodes = s_->msg.Nodes();
  if (ix >= nodes.size()) return runtime::Format("%+v", p);
  if (nodes[ix].msg == MSG_STRING) {
    std::string scratch;
    std::vector<std::string_view> words;
    if (nodes[ix].inlined && dr::SplitInlineArgs(nodes[ix].text, scratch, words) &&
        !words.empty()) {
      // The words the server runs, with credentials replaced.
      const std::span<const std::string_view> rest =
          std::span<const std::string_view>(words).subspan(1);
      if (dr::MayHoldCredentials(dr::CommandWords(words[0], rest))) {
        p.payload = dr::SampleText(words[0], rest);
      }
    } else {
      p.payload = maskedCommand(nodes[ix].text, {});
    }
    return runtime::Format("%+v", p);
  }
  // The command is the innermost element-0 text; every array level on the
  // way is masked as that command with the level's elements as arguments.
  std::string_view c;
  for (size_t j = ix; nodes[j].msg == MSG_ARRAY && nodes[j].elems > 0; ++j) {
    if (nodes[j + 1].msg == MSG_STRING) c = nodes[j + 1].text;
  }
  RedisPacket* level = &p;
  for (size_t at = ix; nodes[at].msg == MSG_ARRAY && nodes[at].elems > 0; ++at) {
    auto& elems = std::get<std::vector<RedisPacket>>(level->payload);
    std::vector<std::string> texts;
    std::array<char, 24> buf;
    for (size_t j = nodes[at + 1].end; j < nodes[at].end; j = nodes[j].end) {
      texts.emplace_back(argText(nodes[j], &buf));
    }
    const std::vector<std::string_view> args(texts.begin(), texts.end());
    const dr::CommandWords w(c, args);
    if (dr::MayHoldCredentials(w)) {
      for (size_t k = 0; k < args.size(); ++k) {
        if (dr::IsCredentialArg(w, w.FromCommand() + k)) elems[k + 1].payload = std::string("?");
      }
      if (elems[0].msg == MSG_STRING) elems[0].payload = maskedCommand(c, args);
    }
    level = &elems[0];
  }
  return runtime::Format("%+v", p);
}

}  // namespace qm::proto::redis
