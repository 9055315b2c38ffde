// The process-wide level logger. Every line is filtered by the current
// level, labelled, stamped with the local date and time and written whole
// to one destination: standard error until UseLogfile picks a file.
//
//   log::Printf("listening on %s", addr);           // INFO
//   log::Writef(log::kError, "send failed: %v", err);
//   if (log::Enabled(log::kDebug)) { ...costly... }
//
// A line that its level filters out formats nothing. The Fatal functions
// end the process with exit code 1 after their line (runtime::Exit).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "log/logfile/logfile.h"
#include "runtime/error.h"
#include "runtime/format.h"

namespace qm::log {

// 0 DISABLED, 1 FATAL, 2 ERROR, 3 WARN, 4 INFO, 5 VERBOSE, 6 DEBUG, 7 SOURCE
// (DEBUG with the source file and line of each call). %v prints the name,
// %d the number.
class LogLevel {
 public:
  constexpr LogLevel(std::int64_t v = 0) : v_(v) {}  // NOLINT: levels are numbers
  constexpr operator std::int64_t() const { return v_; }
  // The level's name; empty outside 0..7.
  std::string String() const;

 private:
  std::int64_t v_;
};
void FormatValue(runtime::FormatState& st, const LogLevel& l, char verb);

inline constexpr LogLevel kDisabled{0};
inline constexpr LogLevel kFatal{1};
inline constexpr LogLevel kError{2};
inline constexpr LogLevel kWarn{3};
inline constexpr LogLevel kInfo{4};
inline constexpr LogLevel kVerbose{5};
inline constexpr LogLevel kDebug{6};
inline constexpr LogLevel kSource{7};

// Clamps to 0..7 and stores it. SOURCE is stored as DEBUG with source
// locations turned on; every other level turns them off.
void SetLevel(std::int64_t level);
// The stored level (never SOURCE).
LogLevel GetLevel();

namespace detail {
extern std::atomic<std::int64_t> level;
}  // namespace detail

// True when lines of `l` are written: the cheap check before costly work.
inline bool Enabled(LogLevel l) noexcept {
  return detail::level.load(std::memory_order_relaxed) >= static_cast<std::int64_t>(l);
}

// Sends lines to a log file at `path` (rotated by size, see logfile.h);
// `opts` may be null (all zero). On failure the current destination stays.
runtime::Status UseLogfile(const std::string& path, const logfile::Options* opts = nullptr);
// Always fails: "syslog unsupported".
runtime::Status UseSyslog(std::string_view tag);

// Where finished lines go. Write gets one whole line per call, never two
// at once.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual runtime::Result<std::size_t> Write(std::string_view line) = 0;
  // Called by runtime::Exit before the process ends.
  virtual void Flush() {}
};

// Replaces the destination and gives the previous one (tests capture lines
// with it). Null means standard error.
std::shared_ptr<Writer> SetOutput(std::shared_ptr<Writer> w);

// Lines kept in memory, for tests.
class MemoryWriter : public Writer {
 public:
  runtime::Result<std::size_t> Write(std::string_view line) override;
  std::string Text() const;
  // The lines without their newlines.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Directs lines to `w` for one scope.
class ScopedOutput {
 public:
  explicit ScopedOutput(std::shared_ptr<Writer> w) : prev_(SetOutput(std::move(w))) {}
  ~ScopedOutput() { SetOutput(std::move(prev_)); }
  ScopedOutput(const ScopedOutput&) = delete;
  ScopedOutput& operator=(const ScopedOutput&) = delete;

 private:
  std::shared_ptr<Writer> prev_;
};

// A format text that remembers where the logging call stands, for SOURCE.
struct FormatAt {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view> FormatAt(
      const S& f, std::source_location l = std::source_location::current())  // NOLINT
      : text(f), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// The first operand of a print or line form (or none), which likewise
// remembers where the logging call stands. Only a reference to the value is
// kept: nothing is formatted until the line is known to be written.
struct OperandAt {
  OperandAt(std::source_location l = std::source_location::current())  // NOLINT
      : loc(l) {}
  template <typename T>
  requires(!std::is_same_v<T, OperandAt>)
      OperandAt(const T& v, std::source_location l = std::source_location::current())  // NOLINT
      : arg(runtime::MakeFormatArg(v)), present(true), loc(l) {}
  runtime::FormatArg arg;
  bool present = false;
  std::source_location loc;
};

namespace detail {

void writeFormat(LogLevel label, const FormatAt& fmt, std::span<const runtime::FormatArg> args);
// Print form (blank only between two operands that are not texts) and line
// form (blank between every two).
void writeOperands(LogLevel label, bool lineForm, const std::source_location& loc,
                   std::span<const runtime::FormatArg> args);
// A line whose label always carries the process id, whatever the level (the
// process exits' FATAL lines). Not filtered by the level.
void writeWithPid(LogLevel label, const std::source_location& loc, std::string_view text);
[[noreturn]] void exitFatal();

template <typename... Args>
void format(LogLevel label, const FormatAt& fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    writeFormat(label, fmt, {});
  } else {
    const runtime::FormatArg list[] = {runtime::MakeFormatArg(args)...};
    writeFormat(label, fmt, list);
  }
}

template <typename... Rest>
void operands(LogLevel label, bool lineForm, const OperandAt& first, const Rest&... rest) {
  if (!first.present) {
    writeOperands(label, lineForm, first.loc, {});
  } else {
    const runtime::FormatArg list[] = {first.arg, runtime::MakeFormatArg(rest)...};
    writeOperands(label, lineForm, first.loc, list);
  }
}

}  // namespace detail

template <typename... Args>
void Debugf(FormatAt fmt, const Args&... args) {
  if (Enabled(kDebug)) detail::format(kDebug, fmt, args...);
}
template <typename... Rest>
void Debugln(OperandAt first = {}, const Rest&... rest) {
  if (Enabled(kDebug)) detail::operands(kDebug, true, first, rest...);
}

template <typename... Rest>
void Warn(OperandAt first = {}, const Rest&... rest) {
  if (Enabled(kWarn)) detail::operands(kWarn, false, first, rest...);
}
template <typename... Args>
void Warnf(FormatAt fmt, const Args&... args) {
  if (Enabled(kWarn)) detail::format(kWarn, fmt, args...);
}
template <typename... Rest>
void Warnln(OperandAt first = {}, const Rest&... rest) {
  if (Enabled(kWarn)) detail::operands(kWarn, true, first, rest...);
}

// INFO lines.
template <typename... Rest>
void Print(OperandAt first = {}, const Rest&... rest) {
  if (Enabled(kInfo)) detail::operands(kInfo, false, first, rest...);
}
template <typename... Args>
void Printf(FormatAt fmt, const Args&... args) {
  if (Enabled(kInfo)) detail::format(kInfo, fmt, args...);
}
template <typename... Rest>
void Println(OperandAt first = {}, const Rest&... rest) {
  if (Enabled(kInfo)) detail::operands(kInfo, true, first, rest...);
}

// FATAL lines; the process exits with code 1 even when the line is not
// written (level DISABLED).
template <typename... Rest>
[[noreturn]] void Fatal(OperandAt first = {}, const Rest&... rest) {
  if (Enabled(kFatal)) detail::operands(kFatal, false, first, rest...);
  detail::exitFatal();
}
template <typename... Args>
[[noreturn]] void Fatalf(FormatAt fmt, const Args&... args) {
  if (Enabled(kFatal)) detail::format(kFatal, fmt, args...);
  detail::exitFatal();
}
template <typename... Rest>
[[noreturn]] void Fatalln(OperandAt first = {}, const Rest&... rest) {
  if (Enabled(kFatal)) detail::operands(kFatal, true, first, rest...);
  detail::exitFatal();
}

// A line of any level, labelled with that level's name. ERROR and VERBOSE
// lines are written only through these.
template <typename... Args>
void Writef(LogLevel level, FormatAt fmt, const Args&... args) {
  if (Enabled(level)) detail::format(level, fmt, args...);
}
template <typename... Rest>
void Writeln(LogLevel level, OperandAt first = {}, const Rest&... rest) {
  if (Enabled(level)) detail::operands(level, true, first, rest...);
}

// The package functions as methods, for code that is handed a logger (the
// cloud API client's warnings).
struct Logger {
  template <typename... Args>
  void Warnf(FormatAt fmt, const Args&... args) const {
    log::Warnf(fmt, args...);
  }
  template <typename... Rest>
  void Print(OperandAt first = {}, const Rest&... rest) const {
    log::Print(first, rest...);
  }
  template <typename... Args>
  void Printf(FormatAt fmt, const Args&... args) const {
    log::Printf(fmt, args...);
  }
  template <typename... Rest>
  void Println(OperandAt first = {}, const Rest&... rest) const {
    log::Println(first, rest...);
  }
  template <typename... Rest>
  [[noreturn]] void Fatal(OperandAt first = {}, const Rest&... rest) const {
    log::Fatal(first, rest...);
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(FormatAt fmt, const Args&... args) const {
    log::Fatalf(fmt, args...);
  }
  template <typename... Rest>
  [[noreturn]] void Fatalln(OperandAt first = {}, const Rest&... rest) const {
    log::Fatalln(first, rest...);
  }
};

}  // namespace qm::log
