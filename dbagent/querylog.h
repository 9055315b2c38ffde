// The first-seen query log: comma-separated rows written into a buffer
// that a flush pushes to the file. Rows and flushes take one lock, so a row
// is never written while the buffer is being flushed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "log/spell.h"
#include "runtime/error.h"

namespace qm::dbagent {

// Appends one row: fields joined by commas, a line feed at the end. A field
// is quoted when it holds a comma, a double quote, a carriage return or a
// line feed, begins with white space (Unicode's, U+00A0 and U+3000
// included), or is exactly `\.`; inner double quotes are doubled. Any bytes
// are taken.
void AppendCsvRow(std::string& out, std::span<const std::string_view> fields);

class QueryLogWriter {
 public:
  // Opens (creating with mode 0640) `path` for appending; a symbolic link
  // or anything but a regular file there is refused. Rows are pushed
  // to the file once `bufferSize` bytes (4096 when below 1) are buffered,
  // and on Flush.
  static runtime::Result<std::unique_ptr<QueryLogWriter>> Open(const std::string& path,
                                                               std::int64_t bufferSize);
  ~QueryLogWriter();
  QueryLogWriter(const QueryLogWriter&) = delete;
  QueryLogWriter& operator=(const QueryLogWriter&) = delete;

  // Buffers one row. After a failed write (a full disk) the unwritten bytes
  // stay for the next Flush, and a row that would take the buffer past its
  // size is dropped and counted: the error says so. A spell of drops logs
  // one WARN when it starts, and one line with the count once a write
  // succeeds again.
  runtime::Status WriteRow(std::span<const std::string_view> fields);
  // Writes the buffer out; the error of the write when it fails.
  runtime::Status Flush();
  // True once per spell of failed writes: whoever flushes warns only then,
  // so a lasting failure (a full disk) is said once, by the flush task or
  // by the stop, whichever meets it first.
  bool FirstFlushFailure();

  // Rows dropped since the writer was opened.
  std::uint64_t Dropped() const;
  // Bytes waiting in the buffer.
  std::size_t Buffered() const;

 private:
  QueryLogWriter(int fd, std::size_t bufferSize) : fd_(fd), bufferSize_(bufferSize) {}
  runtime::Status flushLocked();
  mutable std::mutex mu_;
  int fd_;
  std::size_t bufferSize_;
  std::string buf_;
  bool failing_ = false;     // the last write failed; buf_ holds what it left
  bool failureSaid_ = false;  // FirstFlushFailure answered true since the last good write
  std::string failure_;      // its error, for the spell's WARN
  log::FailureSpell spell_;  // rows dropped while failing_
  std::uint64_t dropped_ = 0;
};

}  // namespace qm::dbagent
