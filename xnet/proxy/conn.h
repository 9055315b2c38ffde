// Connected stream sockets, the bounds of one dial, and plain TCP dialing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "runtime/duration.h"
#include "runtime/error.h"

namespace qm::xnet::proxy {

using runtime::Duration;
using runtime::SteadyTime;

// A signal fired once, from any thread, to abandon work in flight. It owns
// an eventfd that turns readable when fired, so socket waits can poll it.
class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  void Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  int Fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> fired_{false};
};

// What bounds one dial or exchange: an optional deadline on the steady
// clock and an optional cancel signal.
struct Context {
  std::optional<SteadyTime> deadline;
  std::shared_ptr<CancelSignal> cancel;

  // A copy whose deadline is the earlier of its own and now + d.
  Context WithTimeout(Duration d) const;
  Context WithDeadline(SteadyTime t) const;
  // The error that ends work under this context now, if any.
  std::optional<runtime::Error> Err() const;
};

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
