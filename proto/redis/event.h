// The query event of one Redis command.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/digest/redis/words.h"
#include "proto/query/query.h"
#include "runtime/blockpool.h"
#include "runtime/duration.h"

namespace qm::proto::redis {

// One Redis command as a timed query. The handler fills it, stamps its
// duration when the reply shows up and then hands it over, after which it
// is never changed again. Its texts live in the record itself: short ones
// in a buffer inside it (so the record and its texts are one block of three
// cache lines), longer ones in one block of their own (pooled up to 1 KiB).
// What every consumer reads comes first, in the line the shared count takes.
class QueryEvent final : public query::QueryEvent {
 public:
  struct Fields {
    std::uint64_t query = 0;
    std::string_view origin;
    std::string_view verb;  // must outlive the record (the command table)
    std::string_view text;
    // When set, the text is these words joined (text is then not read),
    // joinedSize bytes of them: the caller has counted them already.
    const core::digest::redis::JoinedWords* joined = nullptr;
    std::size_t joinedSize = 0;
    std::string_view digest;
    runtime::WallTime timestamp{};
    bool samplingDisabled = false;
  };
  explicit QueryEvent(const Fields& f);
  ~QueryEvent() override;
  QueryEvent(const QueryEvent&) = delete;
  QueryEvent& operator=(const QueryEvent&) = delete;

  std::string_view Action() const override { return "query"; }
  std::uint64_t AffectedRows() const override { return 0; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return {}; }
  std::string_view Digest() const override { return {texts_ + originSize_, digestSize_}; }
  bool DigestIsTruncated() const override { return truncated_; }
  runtime::Duration Duration() const override { return duration_; }
  std::string_view Error() const override { return {}; }
  std::uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return blacklist_; }
  bool IsCursorOp() const override { return false; }
  runtime::Duration LockTime() const override { return runtime::Duration::zero(); }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return {texts_, originSize_}; }
  std::uint64_t QueryID() const override { return query_; }
  bool SlowQueryFlag() const override { return false; }
  std::span<const core::digest::Tag> Tags() const override { return {}; }
  std::string_view Text() const override { return {texts_ + originSize_ + digestSize_, textSize_}; }
  std::string_view TextEmptyReason() const override {
    return samplingDisabled_ ? "sampling-disabled" : "";
  }
  bool TextIsEmpty() const override { return textSize_ == 0; }
  runtime::WallTime Timestamp() const override { return timestamp_; }
  std::string_view User() const override { return {}; }
  std::string_view Verb() const override { return verb_; }
  std::uint32_t Warnings() const override { return 0; }

  // Set once, by the handler, before the record is handed over.
  void SetDuration(runtime::Duration d) { duration_ = d; }
  // Asks for the line SetDuration writes.
  void PrefetchDuration() const { __builtin_prefetch(&duration_, 1, 3); }

  // Room for the texts of an ordinary command inside the record.
  static constexpr std::size_t kInlineText = 104;
  // Its layout, for the consumers that fetch a record's lines ahead
  // (checked against the fields in event.cc): the fields every consumer
  // reads end here, and the texts kept inside the record (the origin
  // first) start here, both counted from the record's start.
  static constexpr std::size_t kFieldsEnd = 72;
  static constexpr std::size_t kInlineTextAt = 72;

 private:
  std::uint64_t query_;
  runtime::Duration duration_{0};
  // The origin, the digest and the text one after another: in inline_, or
  // in a pooled block of their own when heap_.
  char* texts_;
  std::uint32_t originSize_ = 0;
  std::uint32_t digestSize_ = 0;
  std::uint32_t textSize_ = 0;
  bool blacklist_ = false;
  bool truncated_ = false;
  bool samplingDisabled_;
  bool heap_ = false;
  runtime::WallTime timestamp_;
  std::string_view verb_;
  char inline_[kInlineText];
};

}  // namespace qm::proto::redis
