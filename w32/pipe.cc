/*
 * Maps Windows pipe names such as "\\.\pipe\NAME" to Unix stream sockets in the pipe directory,
 * connects to them after checking who serves them, and wraps the descriptor in PipeHandle. Read
 * and Write use non-blocking recv and send and wait in ppoll on both the socket and the cancel
 * descriptor, so Cancel wakes any pending wait. enter and leave count the operations in flight
 * under mu_. Cancel closes the socket at once when none is running; otherwise the last one to
 * leave closes it, so a running call never sees its descriptor closed or reused. Failures carry
 * Windows error numbers, or kErrnoBit joined with the errno.
 */
#include "w32/pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/clock.h"
#include "runtime/format.h"
#include "runtime/strings.h"

namespace qm::w32 {

namespace {

// It is compared without regard to ASCII case.
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

SysError codeError(uint32_t code, std::string text) { return SysError{code, std::move(text)}; }

// The errnos a vanished or absent server gives.
bool serverGone(int err) { return err == ENOENT || err == ECONNREFUSED; }

}  // namespace

// On Linux, ENOENT (2) becomes code 0x20000002.
SysError ErrnoError(int err, std::string_view what) {
  return codeError(kErrnoBit | static_cast<uint32_t>(err),
                   runtime::Format("%s: %s", what, runtime::ErrnoText(err)));
}

std::string PipeDir() {
  const char* dir = std::getenv("__QM_PIPE_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/run/quillmoor/pipe";
}

SysResult<std::string> PipeSocketPath(std::string_view name) {
  auto bad = [&] {
    return std::unexpected(codeError(ERROR_BAD_PATHNAME, "the specified path is invalid"));
  };
  // The name must be longer than the prefix, so the pipe part is never empty.
  if (name.size() <= kPipePrefix.size() ||
      !runtime::EqualFoldASCII(name.substr(0, kPipePrefix.size()), kPipePrefix))
    return bad();
  std::string_view rest = name.substr(kPipePrefix.size());
  // The explicit length keeps the NUL byte in the set, since a plain literal would end before it.
  // Rejecting "." and ".." keeps the path inside the pipe directory.
  if (rest == "." || rest == ".." || rest.find_first_of(std::string_view("/\\\0", 3)) != rest.npos)
    return bad();
  std::string path = PipeDir() + "/" + std::string(rest);
  // sun_path must also hold the terminating NUL, so the path has to be strictly shorter than the
  // field.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return bad();
  return path;
}

SysResult<void> WaitNamedPipe(std::string_view name, uint32_t /*ms*/) {
  auto path = PipeSocketPath(name);
  if (!path) return std::unexpected(path.error());
  struct stat st;
  // Only the socket's existence and type are checked; nothing waits here.
  if (::stat(path->c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return std::unexpected(codeError(ERROR_FILE_NOT_FOUND, "pipe not found"));
    return std::unexpected(ErrnoError(err, "stat " + *path));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return std::unexpected(codeError(ERROR_BAD_PATHNAME, "'" + *path + "' is not a pipe socket"));
  }
  return {};
}

SysResult<int> OpenPipe(std::string_view name) {
  auto path = PipeSocketPath(name);
  if (!path) return std::unexpected(path.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ErrnoError(errno, "socket"));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sa is zero-filled and the length was checked, so the copied path stays NUL-terminated.
  std::memcpy(sa.sun_path, path->data(), path->size());
  // A Unix socket connects at once or not at all; a full backlog is EAGAIN.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    if (serverGone(err)) return std::unexpected(codeError(ERROR_FILE_NOT_FOUND, "pipe not found"));
    if (err == EAGAIN)
      return std::unexpected(codeError(ERROR_PIPE_BUSY, "all pipe instances are busy"));
    return std::unexpected(ErrnoError(err, "connect " + *path));
  }
  // Only root or our own user may serve the pipe: anyone else could have
  // put a socket there to collect what we send.
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the credentials of the process that owns the listening socket.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(ErrnoError(err, "peer credentials of " + *path));
  }
  uid_t self = ::geteuid();
  if (cred.uid != 0 && cred.uid != self) {
    ::close(fd);
    return std::unexpected(codeError(
        ERROR_ACCESS_DENIED,
        runtime::Format("pipe server of '%s' runs as uid %d, not root or uid %d: refused", *path,
                        static_cast<int64_t>(cred.uid), static_cast<int64_t>(self))));
  }
  return fd;
}

PipeHandle::PipeHandle(int fd) : fd_(fd) {}

PipeHandle::~PipeHandle() { release(); }

// Setting fd_ to -1 makes later calls do nothing, so the destructor after a Cancel does not close
// the socket twice.
void PipeHandle::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PipeHandle::enter() {
  std::lock_guard lk(mu_);
  // After Cancel, or once the socket is released, no new call can start.
  if (cancelled_.IsClosed() || fd_ < 0) return false;
  ++inflight_;
  return true;
}

void PipeHandle::leave() {
  std::lock_guard lk(mu_);
  // Once cancelled, the last call to leave closes the socket.
  if (--inflight_ == 0 && cancelled_.IsClosed()) release();
}

bool PipeHandle::Cancel() {
  std::lock_guard lk(mu_);
  if (cancelled_.IsClosed()) return false;
  // Wakes both pending waits; the last one to leave releases the socket.
  cancelled_.Close();
  // With nothing in flight the socket closes now; otherwise leave closes it later.
  if (inflight_ == 0) release();
  return true;
}

uint32_t PipeHandle::wait(short events, std::optional<runtime::WallTime> deadline) {
  for (;;) {
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline) {
      // The time left is worked out again on each pass, so a retry after EINTR waits only for what
      // remains: 1.5 s left gives tv_sec 1 and tv_nsec 500000000.
      auto left = *deadline - runtime::GetClock().Now();
      if (left <= runtime::Duration::zero()) return ERROR_SEM_TIMEOUT;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      tsp = &ts;
    }
    pollfd fds[2] = {{fd_, events, 0}, {cancelled_.PollFd(), POLLIN, 0}};
    int r = ::ppoll(fds, 2, tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return kErrnoBit | static_cast<uint32_t>(errno);
    }
    // Cancel is checked first, so it wins even when the socket is also ready or the time has run
    // out.
    if (fds[1].revents != 0) return ERROR_OPERATION_ABORTED;
    if (r == 0) return ERROR_SEM_TIMEOUT;
    // Readable, writable, hung up or failed: the next call says which.
    return 0;
  }
}

namespace {

// A call that Cancel has ended.
PipeHandle::Io aborted() {
  PipeHandle::Io io;
  io.code = ERROR_OPERATION_ABORTED;
  return io;
}

// What a failed recv or send (`op`) means once EINTR is retried: true when
// it ends the call, its code in `io`; false when the socket has no data or
// room yet.
bool endsCall(int err, std::string_view op, PipeHandle::Io& io) {
  // EAGAIN means that the caller waits and tries again.
  if (err == EAGAIN) return false;
  if (err == ECONNRESET || err == EPIPE) {
    io.code = ERROR_BROKEN_PIPE;
  } else {
    io.code = kErrnoBit | static_cast<uint32_t>(err);
    io.text = ErrnoError(err, op).text;
  }
  return true;
}

}  // namespace

PipeHandle::Io PipeHandle::Read(std::span<uint8_t> buf, std::optional<runtime::WallTime> deadline) {
  if (!enter()) return aborted();
  Io io;
  for (;;) {
    // An empty buffer returns n = 0 and code 0 without waiting.
    if (buf.empty()) break;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      io.n = static_cast<size_t>(n);
      break;
    }
    // recv returning 0 means the peer closed its end.
    if (n == 0) {
      io.code = ERROR_BROKEN_PIPE;
      break;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (endsCall(err, "read", io)) break;
    uint32_t w = wait(POLLIN, deadline);
    if (w == ERROR_SEM_TIMEOUT) {
      // Data that came as the deadline passed is still taken.
      n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        io.n = static_cast<size_t>(n);
      } else {
        io.code = n == 0 ? ERROR_BROKEN_PIPE : ERROR_SEM_TIMEOUT;
      }
      break;
    }
    if (w != 0) {
      io.code = w;
      break;
    }
  }
  // The loop leaves only by break, so every call that entered also leaves.
  leave();
  return io;
}

PipeHandle::Io PipeHandle::Write(std::span<const uint8_t> buf,
                                 std::optional<runtime::WallTime> deadline) {
  if (!enter()) return aborted();
  Io io;
  size_t done = 0;
  bool last_try = false;
  while (done < buf.size()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE, reported as ERROR_BROKEN_PIPE, instead of a
    // SIGPIPE signal.
    ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A send that writes nothing is treated as no room yet.
    int err = n == 0 ? EAGAIN : errno;
    if (err == EINTR) continue;
    if (endsCall(err, "write", io)) break;
    // After the deadline, one more send is tried. If it writes all the rest, the call succeeds; if
    // it writes only part, the next attempt with no room ends in a timeout.
    if (last_try) {
      io.code = ERROR_SEM_TIMEOUT;
      break;
    }
    uint32_t w = wait(POLLOUT, deadline);
    if (w == ERROR_SEM_TIMEOUT) {
      // Room that opened as the deadline passed is still used, once.
      last_try = true;
      continue;
    }
    if (w != 0) {
      io.code = w;
      break;
    }
  }
  // n is set on every path, so a failed write still reports the bytes already sent.
  io.n = done;
  leave();
  return io;
}

}  // namespace qm::w32
