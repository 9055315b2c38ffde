#include "log/logfile/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "runtime/clock.h"
#include "runtime/files.h"

namespace qm::log::logfile {
namespace {

runtime::Error sysError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::error_code(err, std::generic_category()).message();
  return runtime::Error(std::move(text));
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the part of a backup's name after "<path>.": "YYYYMMDD.HHMM" with an
// optional ".N". Anything else is not one of our backups.
std::optional<backupInfo> parseBackupSuffix(std::string_view rest) {
  if (rest.size() < 13 || !allDigits(rest.substr(0, 8)) || rest[8] != '.' ||
      !allDigits(rest.substr(9, 4))) {
    return std::nullopt;
  }
  backupInfo b{std::string(rest.substr(0, 13)), 0};
  if (rest.size() == 13) return b;
  std::string_view idx = rest.substr(13);
  if (idx[0] != '.' || !allDigits(idx.substr(1))) return std::nullopt;
  idx.remove_prefix(1);
  auto [end, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), b.index);
  if (ec != std::errc() || end != idx.data() + idx.size()) return std::nullopt;
  return b;
}

}  // namespace

runtime::Result<std::unique_ptr<logFileWriter>> New(std::string path, Options opts) {
  std::unique_ptr<logFileWriter> w(new logFileWriter(std::move(path), opts));
  if (auto st = w->checkFile(0); !st) return runtime::Fail(st.error());
  return w;
}

logFileWriter::~logFileWriter() { closeFile(); }

runtime::Result<std::size_t> logFileWriter::Write(std::string_view data) {
  if (auto st = checkFile(data.size()); !st) return runtime::Fail(st.error());
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(file, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::Fail(sysError("write", fileName, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

runtime::Status logFileWriter::Close() {
  if (file < 0) return {};
  int fd = file;
  file = -1;
  if (::close(fd) != 0) return runtime::Fail(sysError("close", fileName, errno));
  return {};
}

void logFileWriter::closeFile() {
  if (file >= 0) ::close(file);
  file = -1;
}

runtime::Status logFileWriter::checkFile(std::size_t n) {
  if (file >= 0) {
    struct stat st {};
    if (::lstat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      // Removed or moved away (or something else put in its place): start
      // a new file under the path.
      closeFile();
    } else if (opts.MaxSize > 0 && st.st_size > 0 &&
               static_cast<std::uint64_t>(st.st_size) + n >
                   static_cast<std::uint64_t>(opts.MaxSize)) {
      // An empty file is never rotated: a line longer than the limit would
      // otherwise turn every backup into an empty one.
      closeFile();
      rotate(runtime::GetClock().Now());
    }
  }
  if (file < 0) return openFile();
  return {};
}

runtime::Status logFileWriter::openFile() {
  // Lines hold text chosen by clients: a link planted at the path would send
  // them into any file.
  auto fd = runtime::OpenRegularFile(fileName, O_WRONLY | O_APPEND | O_CREAT, kFileMode);
  if (!fd) return runtime::Fail(fd.error());
  file = *fd;
  return {};
}

void logFileWriter::rotate(runtime::WallTime now) {
  backupInfoSlice list;
  bool listed = false;
  if (opts.MaxBackups >= 1) {
    list = backups();
    listed = true;
    const auto keep = static_cast<std::size_t>(opts.MaxBackups - 1);
    if (list.size() > keep) {
      std::error_code ec;
      for (std::size_t i = keep; i < list.size(); ++i)
        std::filesystem::remove(backupName(list[i]), ec);
      list.resize(keep);
    }
  }

  const std::string stamp = runtime::FormatTime(now, "20060102.1504", true);
  std::string name = fileName + "." + stamp;
  if (!lastBackup) {
    if (!listed) list = backups();
    lastBackup = list.empty() ? backupInfo{} : list.front();
  }
  if (stamp == lastBackup->ts) {
    ++lastBackup->index;
    name += '.';
    name += std::to_string(lastBackup->index);
  } else {
    lastBackup->ts = stamp;
    lastBackup->index = 0;
  }
  // A failed rename leaves the file in place; it is reopened and a later
  // write tries again.
  (void)std::rename(fileName.c_str(), name.c_str());
}

backupInfoSlice logFileWriter::backups() const {
  namespace fs = std::filesystem;
  const fs::path path(fileName);
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = path.filename().string() + ".";

  backupInfoSlice out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (auto b = parseBackupSuffix(std::string_view(name).substr(prefix.size()))) {
      out.push_back(std::move(*b));
    }
  }
  std::ranges::sort(out, [](const backupInfo& a, const backupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

std::string logFileWriter::backupName(const backupInfo& b) const {
  std::string name = fileName + "." + b.ts;
  if (b.index > 0) {
    name += '.';
    name += std::to_string(b.index);
  }
  return name;
}

}  // namespace qm::log::logfile
