// The first-seen query log: comma-separated rows written into a buffer
// that a flush pushes to the file. Rows and flushes take one lock, so a row
// is never written while the buffer is being flushed.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace qm::dbagent {

// Appends one row: fields joined by commas, a line feed at the end. A field
// is quoted when it holds a comma, a double quote, a carriage return or a
// line feed, begins with white space, or is exactly `\.`; inner double
// quotes are doubled. Any bytes are taken.
void AppendCsvRow(std::string& out, std::span<const std::string_view> fields);

class QueryLogWriter {
 public:
  // Opens (creating with mode 0640) `path` for appending. Rows are pushed
  // to the file once `bufferSize` bytes (4096 when below 1) are buffered,
  // and on Flush.
  static runtime::Result<std::unique_ptr<QueryLogWriter>> Open(const std::string& path,
                                                              std::int64_t bufferSize);
  ~QueryLogWriter();
  QueryLogWriter(const QueryLogWriter&) = delete;
  QueryLogWriter& operator=(const QueryLogWriter&) = delete;

  runtime::Status WriteRow(std::span<const std::string_view> fields);
  runtime::Status Flush();

 private:
  QueryLogWriter(int fd, std::size_t bufferSize) : fd_(fd), bufferSize_(bufferSize) {}
  runtime::Status flushLocked();
  std::mutex mu_;
  int fd_;
  std::size_t bufferSize_;
  std::string buf_;
};

}  // namespace qm::dbagent
