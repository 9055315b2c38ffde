#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

#include "log/spell.h"
#include "runtime/clock.h"
#include "runtime/done.h"
#include "runtime/exit.h"
#include "runtime/lane.h"
#include "runtime/strings.h"

namespace qm::log {
namespace detail {
std::atomic<std::int64_t> level{4};
}  // namespace detail

namespace {

constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                       "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

std::string_view nameOf(std::int64_t l) { return l >= 0 && l < 8 ? kNames[l] : std::string_view(); }

class stderrWriter : public Writer {
 public:
  runtime::Result<std::size_t> Write(std::string_view line) override {
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return runtime::Fail(std::error_code(errno, std::generic_category()).message());
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
};

class fileWriter : public Writer {
 public:
  explicit fileWriter(std::unique_ptr<logfile::logFileWriter> w) : w_(std::move(w)) {}
  runtime::Result<std::size_t> Write(std::string_view line) override { return w_->Write(line); }

 private:
  std::unique_ptr<logfile::logFileWriter> w_;
};

// The line logger: one destination, one lock, so each line goes out whole.
struct lineLogger {
  runtime::Mutex mu;  // every task's lines wait here: counted in the mutex profile
  std::shared_ptr<Writer> out = std::make_shared<stderrWriter>();
  std::atomic<bool> source{false};
  // Under mu: lines the destination refused since its last good write (a
  // full disk, say). The spell is told once on standard error, and once in
  // the log when it takes lines again.
  FailureSpell dropped;
};

lineLogger& lines() {
  static lineLogger* l = new lineLogger;  // never destroyed: tasks may log during exit
  return *l;
}

std::mutex& levelMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// How long the exit's flush waits for a line being written.
constexpr auto kExitFlushLockWait = std::chrono::milliseconds(100);

void flushForExit() {
  // Under the line lock, so a line being written is finished first. A writer
  // stuck on a full pipe holds that lock for good: the flush is then skipped,
  // so the flushers after this one still run before the exit.
  auto& l = lines();
  std::unique_lock lock(l.mu, std::defer_lock);
  if (!runtime::PollFor(kExitFlushLockWait, std::chrono::milliseconds(1),
                        [&] { return lock.try_lock(); })) {
    return;
  }
  if (l.out) l.out->Flush();
}

void registerFlusher() {
  static std::once_flag once;
  std::call_once(once, [] { runtime::AddExitFlusher(flushForExit); });
}

// Date, time, optional source location and label (with the pid while the
// level is INFO or more, or always with `pid`).
void appendHead(std::string& line, LogLevel label, const std::source_location* loc, bool pid) {
  runtime::AppendTime(line, runtime::GetClock().Now(), "2006/01/02 15:04:05");
  line += ' ';
  if (loc != nullptr && lines().source.load(std::memory_order_relaxed)) {
    std::string_view file = loc->file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos)
      file.remove_prefix(slash + 1);
    line += file;
    line += ':';
    line += std::to_string(loc->line());
    line += ": ";
  }
  line += '[';
  line += nameOf(label);
  line += "] ";
  if (pid || Enabled(kInfo)) {
    line += "pid[";
    line += std::to_string(::getpid());
    line += "] ";
  }
}

// A line of our own about the log itself, whatever the level.
std::string ownLine(std::string_view text) {
  std::string line;
  appendHead(line, kWarn, nullptr, true);
  line += text;
  line += '\n';
  return line;
}

// Under l.mu: writes `line`, and notes a spell of refused lines.
void writeLocked(lineLogger& l, const std::string& line) {
  if (!l.out) return;
  auto written = l.out->Write(line);
  if (!written) {
    // Once per spell, on the one channel left: a full disk must not lose
    // every line without a word.
    if (l.dropped.Failed() && dynamic_cast<stderrWriter*>(l.out.get()) == nullptr) {
      runtime::WriteStderrWithin(ownLine("log: " + written.error().Text() +
                                         "; lines are dropped until the log takes writes again"),
                                 runtime::kForcedExitBound);
    }
    return;
  }
  if (auto n = l.dropped.Worked()) {
    (void)l.out->Write(ownLine(runtime::Format("log: writing again; lines dropped: %d", *n)));
  }
}

// The whole line: head, then the text appended by `body` with its control
// bytes escaped, so no text (a key sent by a client, say) can start a line
// of its own; one newline ends it.
template <typename Body>
void emit(LogLevel label, const std::source_location* loc, Body&& body, bool pid = false) {
  registerFlusher();
  auto& l = lines();
  std::string line;
  line.reserve(128);
  appendHead(line, label, loc, pid);
  const std::size_t start = line.size();
  body(line);
  if (line.size() > start && line.back() == '\n') line.pop_back();
  if (runtime::NeedsEscapeControls(std::string_view(line).substr(start))) {
    std::string text = line.substr(start);
    line.resize(start);
    runtime::AppendEscapedControls(line, text);
  }
  line += '\n';

  std::lock_guard lock(l.mu);
  // A line that cannot be written is dropped; the file writer retries its
  // open on the next line.
  writeLocked(l, line);
}

}  // namespace

std::string LogLevel::String() const { return std::string(nameOf(v_)); }

void FormatValue(runtime::FormatState& st, const LogLevel& l, char verb) {
  if (verb == 'v' || verb == 's' || verb == 'q') {
    st.FormatStringer(l.String(), verb);
  } else {
    st.FormatInt(static_cast<std::int64_t>(l), verb);
  }
}

void SetLevel(std::int64_t level) {
  std::lock_guard lock(levelMu());
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  const bool source = level == 7;
  if (source) level = 6;
  lines().source.store(source, std::memory_order_relaxed);
  detail::level.store(level, std::memory_order_relaxed);
}

LogLevel GetLevel() { return detail::level.load(std::memory_order_relaxed); }

runtime::Status UseLogfile(const std::string& path, const logfile::Options* opts) {
  auto w = logfile::New(path, opts != nullptr ? *opts : logfile::Options{});
  if (!w) return runtime::Fail(w.error());
  SetOutput(std::make_shared<fileWriter>(std::move(*w)));
  return {};
}

runtime::Status UseSyslog(std::string_view) { return runtime::Fail("syslog unsupported"); }

std::shared_ptr<Writer> SetOutput(std::shared_ptr<Writer> w) {
  registerFlusher();
  if (!w) w = std::make_shared<stderrWriter>();
  auto& l = lines();
  std::lock_guard lock(l.mu);
  std::swap(l.out, w);
  l.dropped = FailureSpell();
  return w;
}

runtime::Result<std::size_t> MemoryWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  text_ += line;
  return line.size();
}

std::string MemoryWriter::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> MemoryWriter::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text_.size()) {
    std::size_t nl = text_.find('\n', start);
    if (nl == std::string::npos) nl = text_.size();
    out.emplace_back(text_, start, nl - start);
    start = nl + 1;
  }
  return out;
}

void MemoryWriter::Clear() {
  std::lock_guard lock(mu_);
  text_.clear();
}

namespace detail {

void writeFormat(LogLevel label, const FormatAt& fmt, std::span<const runtime::FormatArg> args) {
  emit(label, &fmt.loc,
       [&](std::string& line) { runtime::AppendFormatArgs(line, fmt.text, args); });
}

void writeOperands(LogLevel label, bool lineForm, const std::source_location& loc,
                   std::span<const runtime::FormatArg> args) {
  emit(label, &loc, [&](std::string& line) { runtime::AppendOperandsArgs(line, args, lineForm); });
}

void writeWithPid(LogLevel label, const std::source_location& loc, std::string_view text) {
  emit(
      label, &loc, [&](std::string& line) { line += text; }, true);
}

void exitFatal() { runtime::Exit(1); }

}  // namespace detail
}  // namespace qm::log
