// Process exit. Exit(code) runs the registered flushers (the log writer's,
// for one), then ends the process with _exit(code). Tests replace the last
// step so that an exit path can be observed without ending the test binary.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/done.h"
#include "runtime/duration.h"

namespace qm::runtime {

// What a forced exit gives its last line and the flushers before it ends
// the process without them.
inline constexpr Duration kForcedExitBound = std::chrono::milliseconds(500);

// Runs every flusher, then the exit handler (by default _exit(code)). A
// handler that returns is followed by _exit as well. An Exit that comes
// while another is running the flushers (a flusher that exits, a forced exit
// from a timer because a flush hangs) skips them and ends at once.
[[noreturn]] void Exit(int code);

// Ends the process through the exit handler at once, skipping the flushers:
// the end of a forced exit whose bound has passed, because a flush or a write
// may hang (and may hold the very lock a flusher needs).
[[noreturn]] void ExitNow(int code);

// Starts a task that ends the process through ExitNow(code) once `d` has
// passed on the injected clock, whatever the other tasks hold then. Closing
// the returned signal disarms it (for an exit that a test's handler turned
// into an exception). When no task can be started, a real-time alarm ends
// the process with `code` instead; that one is never disarmed.
Done ArmExitNow(int code, Duration d);

// Ends the process within `bound` whatever any task holds: runs `last` (the
// last words, a log line that may wait on a stuck log), then the flushers,
// but once `bound` has passed the process ends without waiting for them.
// Exceptions from `last` are ignored.
[[noreturn]] void ExitWithin(int code, Duration bound, const std::function<void()>& last = {});

// Writes all of `text` to standard error, retrying short and interrupted
// writes; errors are ignored. For the last words before an exit.
void WriteStderr(std::string_view text);
// The same, giving up once `bound` has passed (real time) without standard
// error taking more: for last words that must not hold up an exit.
void WriteStderrWithin(std::string_view text, Duration bound);

// Adds a function run by Exit before the process ends, in the order added.
// Exceptions from it are ignored. The id removes it again.
int AddExitFlusher(std::function<void()> fn);
void RemoveExitFlusher(int id);

// The final step of Exit, given the code. Tests install one that throws.
using ExitHandler = std::function<void(int code)>;
// Installs `handler` (empty means the default) and gives the previous one.
ExitHandler SetExitHandler(ExitHandler handler);

// What the default test handler throws: Exit(code) became this exception.
class ExitCalled : public std::exception {
 public:
  explicit ExitCalled(int code);
  int Code() const noexcept { return code_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int code_;
  std::string text_;
};

// Installs an exit handler for a scope and restores the previous one; with no
// argument the handler throws ExitCalled.
class ScopedExitHandler {
 public:
  ScopedExitHandler();
  explicit ScopedExitHandler(ExitHandler handler);
  ~ScopedExitHandler();
  ScopedExitHandler(const ScopedExitHandler&) = delete;
  ScopedExitHandler& operator=(const ScopedExitHandler&) = delete;

 private:
  ExitHandler previous_;
};

}  // namespace qm::runtime
