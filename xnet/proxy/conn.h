// Connected stream sockets, the bounds of one dial, and plain TCP dialing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/done.h"
#include "runtime/duration.h"
#include "runtime/error.h"

namespace qm::xnet::proxy {

using runtime::Duration;
using runtime::SteadyTime;

// What bounds one dial or exchange: an optional deadline and an optional
// cancel signal (close it, from any thread, to abandon the work). The
// deadline is on `clock`, the injected clock when null, so tests move it.
struct Context {
  std::optional<SteadyTime> deadline;
  std::optional<runtime::Done> cancel;
  runtime::Clock* clock = nullptr;

  runtime::Clock& TimeSource() const;
  // A copy whose deadline is the earlier of its own and now + d.
  Context WithTimeout(Duration d) const;
  Context WithDeadline(SteadyTime t) const;
  // The error that ends work under this context now, if any.
  std::optional<runtime::Error> Err() const;
};

// How long one poll() under the context may wait for `until` (a time on its
// clock), in milliseconds rounded up; -1 without one. On any clock but the
// real one the wait is cut into short real slices, so the waiter sees a
// fake clock that a test moves, and never waits on one that stands still
// for longer than a slice before it looks again.
int PollMillis(const Context& ctx, std::optional<SteadyTime> until);

// The errors a context ends work with.
const runtime::Error& ErrTimeout();   // "i/o timeout"
const runtime::Error& ErrCanceled();  // "operation was canceled"

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), the context's
// deadline passes or its signal fires.
runtime::Status WaitFd(const Context& ctx, int fd, short events);

// An owned, connected stream socket.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(Conn&& o) noexcept : fd_(o.Release()) {}
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Gives up ownership of the socket.
  int Release();
  void Close();

  // Reads exactly buf.size() bytes: ErrEOF() when the peer closed before the
  // first byte, "unexpected EOF" when it closed in between.
  runtime::Status ReadFull(const Context& ctx, std::span<uint8_t> buf);
  // Reads what is available, at least one byte; ErrEOF() at the end.
  runtime::Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf);
  runtime::Status WriteAll(const Context& ctx, std::span<const uint8_t> buf);

 private:
  int fd_ = -1;
};

// Dials "host:port" over "tcp", "tcp4" or "tcp6", bounded by the context:
// the host's addresses one after another, each with a share of the time
// left. keepAlive > 0 turns TCP keep-alive on with that period (whole
// seconds, rounded up); otherwise it stays off. Errors read like
// "dial tcp 127.0.0.1:1: connect: connection refused".
runtime::Result<Conn> DialTCP(const Context& ctx, std::string_view network,
                              std::string_view address, Duration keepAlive);

}  // namespace qm::xnet::proxy
