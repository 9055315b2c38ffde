#include "dbagent/querylog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace qm::dbagent {
namespace {

bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  unsigned char c0 = static_cast<unsigned char>(f[0]);
  if (c0 == ' ' || c0 == '\t' || c0 == '\n' || c0 == '\v' || c0 == '\f' || c0 == '\r') return true;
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
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return runtime::Fail("open " + path + ": " + std::strerror(errno));
  std::size_t size = bufferSize < 1 ? 4096 : static_cast<std::size_t>(bufferSize);
  return std::unique_ptr<QueryLogWriter>(new QueryLogWriter(fd, size));
}

QueryLogWriter::~QueryLogWriter() {
  (void)Flush();
  ::close(fd_);
}

runtime::Status QueryLogWriter::WriteRow(std::span<const std::string_view> fields) {
  std::lock_guard lk(mu_);
  AppendCsvRow(buf_, fields);
  if (buf_.size() >= bufferSize_) return flushLocked();
  return {};
}

runtime::Status QueryLogWriter::Flush() {
  std::lock_guard lk(mu_);
  return flushLocked();
}

runtime::Status QueryLogWriter::flushLocked() {
  std::size_t done = 0;
  while (done < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      buf_.erase(0, done);
      return runtime::Fail(std::string("write query log: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  buf_.clear();
  return {};
}

}  // namespace qm::dbagent
