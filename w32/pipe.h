// The client end of a named pipe in its Linux form. A pipe named
// "\\.\pipe\NAME" is the Unix stream socket NAME in the pipe directory
// (/run/quillmoor/pipe, or $__QM_PIPE_DIR). Failures carry the Windows error
// numbers the pipe callers test for, so their loops read as on Windows.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/done.h"
#include "runtime/duration.h"
#include "runtime/expected.h"

namespace qm::w32 {

inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr uint32_t ERROR_SEM_TIMEOUT = 121;
inline constexpr uint32_t ERROR_BAD_PATHNAME = 161;
inline constexpr uint32_t ERROR_PIPE_BUSY = 231;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_IO_INCOMPLETE = 996;
inline constexpr uint32_t ERROR_IO_PENDING = 997;
// Failures with no Windows number of their own: this bit and the errno.
inline constexpr uint32_t kErrnoBit = 0x20000000;

// A failed system call: its number and the whole message.
struct SysError {
  uint32_t code = 0;
  std::string text;
};
template <class T>
using SysResult = std::expected<T, SysError>;

SysError ErrnoError(int err, std::string_view what);

// The pipe directory: $__QM_PIPE_DIR when set and not empty, else
// /run/quillmoor/pipe.
std::string PipeDir();

// The socket path of a pipe name. ERROR_BAD_PATHNAME unless the name is
// "\\.\pipe\" and a non-empty last path element (no "/", no "\", not "."
// or "..") whose path fits a socket address.
SysResult<std::string> PipeSocketPath(std::string_view name);

// Waits until the pipe exists. A Unix socket has no instances to wait for:
// a server that is listening accepts at once, a full backlog answers
// ERROR_PIPE_BUSY at the open, so `ms` bounds nothing here.
// ERROR_FILE_NOT_FOUND while no socket is there.
SysResult<void> WaitNamedPipe(std::string_view name, uint32_t ms);

class PipeHandle;

// Connects to the pipe. ERROR_FILE_NOT_FOUND when no server listens,
// ERROR_PIPE_BUSY when its backlog is full, ERROR_ACCESS_DENIED when the
// server runs as a user other than root or our own effective user.
SysResult<int> OpenPipe(std::string_view name);

// One open pipe end, read and written with deadlines. One Read and one Write
// may run at once on two threads; Cancel (from any thread) ends both and
// every later one with ERROR_OPERATION_ABORTED; the socket is released once
// the last operation in flight has left.
class PipeHandle {
 public:
  explicit PipeHandle(int fd);
  ~PipeHandle();
  PipeHandle(const PipeHandle&) = delete;
  PipeHandle& operator=(const PipeHandle&) = delete;

  struct Io {
    size_t n = 0;
    // 0, ERROR_BROKEN_PIPE (the peer has gone), ERROR_SEM_TIMEOUT (the
    // deadline passed), ERROR_OPERATION_ABORTED or another failure.
    uint32_t code = 0;
    std::string text;
  };
  // Reads what is there, at least one byte, waiting until `deadline` (none:
  // wait without end). Bytes already read are kept whatever the deadline.
  Io Read(std::span<uint8_t> buf, std::optional<runtime::WallTime> deadline);
  // Writes all of `buf`; on a failure `n` counts what was written before it.
  Io Write(std::span<const uint8_t> buf, std::optional<runtime::WallTime> deadline);
  // Idempotent; true the first time.
  bool Cancel();

 private:
  bool enter();
  void leave();
  // Waits for `events` on the socket until `deadline`: 0 ready, else the code.
  uint32_t wait(short events, std::optional<runtime::WallTime> deadline);
  void release();

  std::mutex mu_;
  int fd_;
  int inflight_ = 0;
  // Closed by Cancel (under mu_); its descriptor wakes the pending waits.
  runtime::Done cancelled_;
};

}  // namespace qm::w32
