/*
 * Dials a named pipe by repeating open attempts until a steady-clock deadline, then wraps the
 * result in a PipeConn. Its reads and writes each pass their own wall-clock deadline, which the
 * setters store as atomic nanosecond counts. finish turns the handle's result codes into the
 * errors callers test: EOF once the other end has gone, a time-out marked so IsTimeout sees it,
 * and ErrClosed after Close cancels. Close may come from another thread while a Read waits.
 */
#include "npipe/npipe.h"

#include <unistd.h>

#include <chrono>

#include "runtime/clock.h"
#include "runtime/format.h"

namespace qm::npipe {

namespace {

using namespace std::chrono_literals;

// The mark PipeError's conversion attaches to time-outs and IsTimeout looks for.
QM_SENTINEL_ERROR(timeoutMark, "timeout");

// The acquire load pairs with the setters' release stores, so a deadline set from another thread
// is seen by the next Read or Write.
std::optional<runtime::WallTime> deadlineOf(const std::atomic<int64_t>& ns) {
  int64_t v = ns.load(std::memory_order_acquire);
  if (v == 0) return std::nullopt;
  return runtime::WallTime(
      std::chrono::duration_cast<runtime::WallTime::duration>(std::chrono::nanoseconds(v)));
}

// The zero WallTime stores 0, the value deadlineOf reads as no deadline.
int64_t deadlineNs(runtime::WallTime t) {
  if (t == runtime::WallTime{}) return 0;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A deadline at the epoch itself is long past: keep it set.
  return ns == 0 ? 1 : ns;
}

runtime::Error timedOut(std::string_view name) {
  return PipeError(runtime::Format("Timed out waiting for pipe '%s' to come available", name),
                   true);
}

// One open attempt with `ms` left.
w32::SysResult<int> attempt(std::string_view name, uint32_t ms) {
  // Refused before any wait, with the text "invalid argument".
  if (name.find('\0') != name.npos) {
    return std::unexpected(w32::SysError{w32::kErrnoBit | 22, "invalid argument"});
  }
  if (auto w = w32::WaitNamedPipe(name, ms); !w) {
    // Only this code has its text rewritten to name the address; every other failure of the wait
    // passes through unchanged.
    if (w.error().code == w32::ERROR_BAD_PATHNAME) {
      return std::unexpected(w32::SysError{w32::ERROR_BAD_PATHNAME,
                                           runtime::Format("Invalid pipe address '%s'.", name)});
    }
    return std::unexpected(w.error());
  }
  // The wait succeeded; whether the open succeeds is decided by DialTimeout's switch.
  return w32::OpenPipe(name);
}

}  // namespace

PipeError::operator runtime::Error() const {
  if (timeout_) return runtime::Error(msg_, timeoutMark());
  return runtime::Error(msg_);
}

bool IsTimeout(const runtime::Error& e) { return e.Is(timeoutMark()); }

QM_SENTINEL_ERROR(ErrClosed, "use of closed pipe connection");
QM_SENTINEL_ERROR(ErrServerRefused, "pipe server refused");

PipeConn::PipeConn(int fd, std::string name) : handle_(fd), addr_{std::move(name)} {}

IoResult PipeConn::finish(const w32::PipeHandle::Io& io) const {
  IoResult r;
  // The count is kept even with an error, so a Write cut short reports what got through.
  r.n = static_cast<int64_t>(io.n);
  switch (io.code) {
    case 0:
      break;
    case w32::ERROR_BROKEN_PIPE:
      r.err = runtime::ErrEOF();
      break;
    case w32::ERROR_SEM_TIMEOUT:
      r.err = PipeError(runtime::Format("Pipe IO timed out waiting for '%s'", addr_.name), true);
      break;
    case w32::ERROR_OPERATION_ABORTED:
      // Close cancels pending operations, which end with this code.
      r.err = ErrClosed();
      break;
    default:
      r.err = runtime::Error(io.text);
  }
  return r;
}

IoResult PipeConn::Read(std::span<uint8_t> buf) {
  return finish(handle_.Read(buf, deadlineOf(readDeadline_)));
}

IoResult PipeConn::Write(std::span<const uint8_t> buf) {
  return finish(handle_.Write(buf, deadlineOf(writeDeadline_)));
}

runtime::Status PipeConn::Close() {
  // Cancelling is the whole of Close, and a second call does the same, so it too returns no error.
  handle_.Cancel();
  return {};
}

runtime::Status PipeConn::SetDeadline(runtime::WallTime t) {
  // Two separate stores: a concurrent Read may see the new deadline before a concurrent Write
  // does.
  readDeadline_.store(deadlineNs(t), std::memory_order_release);
  writeDeadline_.store(deadlineNs(t), std::memory_order_release);
  return {};
}

runtime::Status PipeConn::SetReadDeadline(runtime::WallTime t) {
  readDeadline_.store(deadlineNs(t), std::memory_order_release);
  return {};
}

runtime::Status PipeConn::SetWriteDeadline(runtime::WallTime t) {
  writeDeadline_.store(deadlineNs(t), std::memory_order_release);
  return {};
}

runtime::Result<std::shared_ptr<PipeConn>> DialTimeout(std::string_view name,
                                                       runtime::Duration timeout) {
  auto& clock = runtime::GetClock();
  // The deadline is taken on the steady clock, so changes to the wall clock neither stretch nor
  // cut the dial.
  const runtime::SteadyTime deadline = runtime::detail::SteadyAfter(clock.Steady(), timeout);
  for (auto now = clock.Steady(); now < deadline; now = clock.Steady()) {
    // The milliseconds left go to each attempt, capped at UINT32_MAX; with 250 ms left the wait
    // gets 250.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    auto fd = attempt(name, static_cast<uint32_t>(std::min<int64_t>(ms, UINT32_MAX)));
    if (fd) return std::make_shared<PipeConn>(*fd, std::string(name));
    switch (fd.error().code) {
      case w32::ERROR_SEM_TIMEOUT:
        return runtime::Fail(timedOut(name));
      case w32::ERROR_FILE_NOT_FOUND:
      case w32::ERROR_PIPE_BUSY: {
        auto left = deadline - clock.Steady();
        // With more than 100 ms left it sleeps 100 ms. Otherwise it sleeps 1 ms short of the
        // deadline, so one last attempt runs with about 1 ms: 30 ms left gives a 29 ms sleep. With
        // 1 ms or less left it does not sleep at all.
        if (left > 100ms) {
          clock.Sleep(100ms);
        } else if (left - 1ms > runtime::Duration::zero()) {
          clock.Sleep(left - 1ms);
        }
        break;
      }
      case w32::ERROR_ACCESS_DENIED:
        // The text stays the OS's, with ErrServerRefused as its cause.
        return runtime::Fail(runtime::Error(fd.error().text, ErrServerRefused()));
      default:
        return runtime::Fail(runtime::Error(fd.error().text));
    }
  }
  // Reached once the deadline passes while retrying; with a timeout of zero or less, no attempt is
  // made at all.
  return runtime::Fail(timedOut(name));
}

}  // namespace qm::npipe
