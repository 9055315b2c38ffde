// The read-only view of one timed query that every consumer of query events
// uses. The interface is general (rows, indexes, users, databases); Redis
// events give zero values for what Redis lacks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/digest/digest.h"
#include "runtime/duration.h"

namespace qm::proto::query {

// One query event. Records are immutable once handed over: every receiver
// only reads them, so one record is shared by all consumers. Text results
// view the record's own storage and live as long as the record.
class QueryEvent {
 public:
  virtual ~QueryEvent() = default;

  virtual std::string_view Action() const = 0;  // "query" for every Redis command
  virtual std::uint64_t AffectedRows() const = 0;
  virtual std::string_view ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual std::string_view ConnectionId() const = 0;
  virtual std::string_view Database() const = 0;
  virtual std::string_view Digest() const = 0;  // normalised query text
  virtual bool DigestIsTruncated() const = 0;
  virtual runtime::Duration Duration() const = 0;  // response time
  virtual std::string_view Error() const = 0;      // empty when none
  virtual std::uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual runtime::Duration LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual std::string_view Origin() const = 0;  // client address and port
  virtual std::uint64_t QueryID() const = 0;    // core::ident::IDFromString(Digest())
  virtual bool SlowQueryFlag() const = 0;
  virtual std::span<const core::digest::Tag> Tags() const = 0;
  virtual std::string_view Text() const = 0;             // full text, or empty
  virtual std::string_view TextEmptyReason() const = 0;  // "sampling-disabled", or empty
  virtual bool TextIsEmpty() const = 0;
  virtual runtime::WallTime Timestamp() const = 0;  // when the query was sent
  virtual std::string_view User() const = 0;
  virtual std::string_view Verb() const = 0;  // the command word
  virtual std::uint32_t Warnings() const = 0;
};

// How events travel: one immutable record shared by every receiver.
using QueryEventPtr = std::shared_ptr<const QueryEvent>;

// Optional extension: extra data (name to raw bytes) that sample selection
// copies into a sample when the event offers it (found by dynamic_cast).
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal() = default;
  virtual std::unordered_map<std::string, std::vector<std::uint8_t>> Internal() const = 0;
};

}  // namespace qm::proto::query
