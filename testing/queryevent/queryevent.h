// A query event whose every answer a test sets: the stand-in for events of
// databases other than Redis (errors, warnings, users, cursors, tags) that
// the sample path must handle too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/query/query.h"

namespace qm::testing::queryevent {

// Implements every QueryEvent accessor from a public field that a test assigns directly. Accessors
// without a field return fixed answers: zero rows, no lock time and no index or slow flags.
struct Event : proto::query::QueryEvent {
  // The action and verb defaults describe an ordinary read query unless a test overrides them.
  std::string action = "query";
  std::string applicationName;
  std::string connectionId;
  std::string database;
  std::string digest;
  runtime::Duration duration{5'000'000};
  std::string error;
  bool blacklisted = false;
  bool cursorOp = false;
  std::string origin = "127.0.0.1:40000";
  std::uint64_t queryId = 0;
  std::vector<core::digest::Tag> tags;
  std::string text;
  std::string textEmptyReason;
  // Value-initialized, so a test that does not set it gets the clock type's zero point.
  runtime::WallTime timestamp{};
  std::string user;
  std::string verb = "get";
  std::uint32_t warnings = 0;

  std::string_view Action() const override { return action; }
  std::uint64_t AffectedRows() const override { return 0; }
  std::string_view ApplicationName() const override { return applicationName; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return connectionId; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return false; }
  runtime::Duration Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  std::uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursorOp; }
  runtime::Duration LockTime() const override { return runtime::Duration::zero(); }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return origin; }
  std::uint64_t QueryID() const override { return queryId; }
  bool SlowQueryFlag() const override { return false; }
  // The span views the tags vector, so it is valid only while this event lives and the vector is
  // not resized.
  std::span<const core::digest::Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return textEmptyReason; }
  // Derived from `text` and not a separate field, so an event with text can never claim empty
  // text. `textEmptyReason` is answered independently.
  bool TextIsEmpty() const override { return text.empty(); }
  runtime::WallTime Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  std::uint32_t Warnings() const override { return warnings; }
};

// The same event offering extra data.
struct EventWithInternal : Event, proto::query::QueryEventInternal {
  std::unordered_map<std::string, std::vector<std::uint8_t>> internal;
  // The return type is by value, so each call returns its own copy of the map.
  std::unordered_map<std::string, std::vector<std::uint8_t>> Internal() const override {
    return internal;
  }
};

}  // namespace qm::testing::queryevent
