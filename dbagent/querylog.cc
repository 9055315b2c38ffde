#include "dbagent/querylog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/digest/redis/words.h"
#include "log/log.h"
#include "runtime/files.h"

namespace qm::dbagent {
namespace {

bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  // TrimSpace moves the start only past leading white space, Unicode's too.
  if (core::digest::redis::TrimSpace(f).data() != f.data()) return true;
  return f.find_first_of(",\"\r\n") != std::string_view::npos;
}

}  // namespace

void AppendCsvRow(std::string& out, std::span<const std::string_view> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    std::string_view f = fields[i];
    if (!needsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

runtime::Result<std::unique_ptr<QueryLogWriter>> QueryLogWriter::Open(const std::string& path,
                                                                      std::int64_t bufferSize) {
  // Rows hold text chosen by clients: a link or a file planted at the path
  // would send them where another user reads them. A new file is 0640 less
  // the umask, as the operator's files are.
  auto fd = runtime::OpenRegularFile(path, O_RDWR | O_APPEND | O_CREAT, 0640,
                                     runtime::NewFileMode::kLessUmask);
  if (!fd) return runtime::Fail(fd.error());
  std::size_t size = bufferSize < 1 ? 4096 : static_cast<std::size_t>(bufferSize);
  return std::unique_ptr<QueryLogWriter>(new QueryLogWriter(*fd, size));
}

QueryLogWriter::~QueryLogWriter() {
  (void)Flush();
  ::close(fd_);
}

runtime::Status QueryLogWriter::WriteRow(std::span<const std::string_view> fields) {
  std::lock_guard lk(mu_);
  const std::size_t mark = buf_.size();
  AppendCsvRow(buf_, fields);
  if (failing_) {
    // Only the next flush tries the file again; until then the buffer is
    // all the room there is.
    if (buf_.size() <= bufferSize_) return {};
    buf_.resize(mark);
    ++dropped_;
    if (spell_.Failed()) {
      log::Warnf("query log: %s; rows are dropped until the file takes writes again", failure_);
    }
    return runtime::Fail("query log row dropped: " + failure_);
  }
  // A failed write keeps the row in the buffer: it is not lost yet.
  if (buf_.size() >= bufferSize_) (void)flushLocked();
  return {};
}

runtime::Status QueryLogWriter::Flush() {
  std::lock_guard lk(mu_);
  return flushLocked();
}

bool QueryLogWriter::FirstFlushFailure() {
  std::lock_guard lk(mu_);
  if (!failing_ || failureSaid_) return false;
  failureSaid_ = true;
  return true;
}

std::uint64_t QueryLogWriter::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

std::size_t QueryLogWriter::Buffered() const {
  std::lock_guard lk(mu_);
  return buf_.size();
}

runtime::Status QueryLogWriter::flushLocked() {
  std::size_t done = 0;
  while (done < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      buf_.erase(0, done);
      failing_ = true;
      failure_ = std::string("write query log: ") + std::strerror(errno);
      return runtime::Fail(failure_);
    }
    done += static_cast<std::size_t>(n);
  }
  buf_.clear();
  if (auto n = spell_.Worked()) log::Printf("query log: writing again; rows dropped: %d", *n);
  failing_ = false;
  failureSaid_ = false;
  return {};
}

}  // namespace qm::dbagent
