// The client side of named pipes as a stream connection: dial a pipe that
// another agent serves, within a time-out, then read and write it, each
// direction optionally bounded by a deadline. The agent never serves a pipe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/duration.h"
#include "runtime/error.h"
#include "w32/pipe.h"

namespace qm::npipe {

struct PipeAddr {
  std::string name;
  std::string Network() const { return "pipe"; }
  const std::string& String() const { return name; }
};

// An error of this package; Timeout marks the time-outs. As a
// runtime::Error it keeps the mark, which IsTimeout reads.
class PipeError {
 public:
  PipeError(std::string msg, bool timeout) : msg_(std::move(msg)), timeout_(timeout) {}
  const std::string& Error() const { return msg_; }
  bool Timeout() const { return timeout_; }
  bool Temporary() const { return false; }
  operator runtime::Error() const;  // NOLINT: errors travel as runtime::Error

 private:
  std::string msg_;
  bool timeout_;
};

// True for the time-out errors of this package.
bool IsTimeout(const runtime::Error& e);

// A read or write after Close.
const runtime::Error& ErrClosed();

// The cause of a dial refused because the pipe's server runs as neither
// root nor our own user (someone else's socket at the pipe's path).
const runtime::Error& ErrServerRefused();

// What a Read or Write did: `n` bytes, and an error when it stopped short
// (runtime::ErrEOF() once the other end has gone).
struct IoResult {
  int64_t n = 0;
  std::optional<runtime::Error> err;
};

class PipeConn {
 public:
  PipeConn(int fd, std::string name);
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // What is there, at least one byte, or an error.
  IoResult Read(std::span<uint8_t> buf);
  // All of `buf`, or an error with the count written before it.
  IoResult Write(std::span<const uint8_t> buf);
  // Ends pending operations and releases the pipe; a second Close does
  // nothing and returns no error.
  runtime::Status Close();

  PipeAddr LocalAddr() const { return addr_; }
  PipeAddr RemoteAddr() const { return addr_; }
  // The zero time means no deadline.
  runtime::Status SetDeadline(runtime::WallTime t);
  runtime::Status SetReadDeadline(runtime::WallTime t);
  runtime::Status SetWriteDeadline(runtime::WallTime t);

 private:
  IoResult finish(const w32::PipeHandle::Io& io) const;

  w32::PipeHandle handle_;
  PipeAddr addr_;
  // Nanoseconds since the epoch; 0 for none.
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
};

// Opens the pipe `name` ("\\.\pipe\..."), retrying every 100 ms while it
// is absent or busy, until `timeout` has passed.
runtime::Result<std::shared_ptr<PipeConn>> DialTimeout(std::string_view name,
                                                       runtime::Duration timeout);

}  // namespace qm::npipe
