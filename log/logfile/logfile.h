// The log file: appends to one file, renames it to a time-stamped backup when
// a write would take it past a size limit, keeps a bounded number of
// backups, and recreates the file when someone removes or moves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/duration.h"
#include "runtime/error.h"

namespace qm::log::logfile {

struct Options {
  std::int64_t MaxSize = 0;     // bytes; 0 or less: never rotate
  std::int64_t MaxBackups = 0;  // below 1: never remove backups
  bool CaptureStderr = false;   // accepted; no effect
  bool CaptureStdout = false;   // accepted; no effect
};

// A backup's name after the log path: "." ts ("YYYYMMDD.HHMM", UTC) and,
// when index > 0, "." index.
struct backupInfo {
  std::string ts;
  std::int64_t index = 0;
};
// Kept newest first.
using backupInfoSlice = std::vector<backupInfo>;

// Mode of a newly made log file.
inline constexpr unsigned kFileMode = 0640;

// Not locked: its one user (the line logger) serialises calls.
class logFileWriter {
 public:
  ~logFileWriter();
  logFileWriter(const logFileWriter&) = delete;
  logFileWriter& operator=(const logFileWriter&) = delete;

  // Checks the file (rotating or reopening it as needed), then writes all of
  // `data` in one go.
  runtime::Result<std::size_t> Write(std::string_view data);
  // Closes the file; the next Write opens it again.
  runtime::Status Close();

  const std::string& FileName() const { return fileName; }

 private:
  friend runtime::Result<std::unique_ptr<logFileWriter>> New(std::string path, Options opts);
  logFileWriter(std::string path, Options o) : fileName(std::move(path)), opts(o) {}

  runtime::Status checkFile(std::size_t n);
  runtime::Status openFile();
  void closeFile();
  void rotate(runtime::WallTime now);
  backupInfoSlice backups() const;
  std::string backupName(const backupInfo& b) const;

  std::string fileName;
  int file = -1;
  Options opts;
  std::optional<backupInfo> lastBackup;
};

// Makes a writer for `path` and opens (or creates) the file at once; an open
// failure is returned and no writer is made.
runtime::Result<std::unique_ptr<logFileWriter>> New(std::string path, Options opts);

}  // namespace qm::log::logfile
