/*
 * Implements dial and exchange bounds, waiting on sockets, reads and writes of an owned socket,
 * and TCP dialing. Every blocking step is a non-blocking call followed by WaitFd. WaitFd polls the
 * socket together with the cancel signal's descriptor, for as long as PollMillis allows.
 * Context::Err, checked on each turn, gives the reason when work must end. DialTCP resolves the
 * address, then tries connectOne on each IPv4 or IPv6 result, giving each a share of the time
 * left.
 */
#include "xnet/proxy/conn.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "xnet/addr/hostport.h"
#include "xnet/addr/ip.h"

namespace qm::xnet::proxy {

namespace {

// The longest real wait between two looks at a clock that is not the real one.
constexpr auto kFakeClockSlice = std::chrono::milliseconds(20);

// A zero or negative period leaves keep-alive off; otherwise both the idle time and the probe
// interval get the period in whole seconds, so 1.5 s becomes 2.
void setKeepAlive(int fd, Duration period) {
  if (period <= Duration::zero()) return;
  int on = 1;
  int secs = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(period).count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

std::string sockaddrText(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return addr::IP::V4(b).String() + ":" + std::to_string(ntohs(in->sin_port));
  }
  // Callers pass only entries that DialTCP kept, which are IPv4 or IPv6, so anything not IPv4 is
  // read as IPv6 here.
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &in6->sin6_addr, 16);
  // Keep the IPv6 text even for mapped addresses: it names what was dialled.
  return "[" + addr::IP::V6(b).String() + "]:" + std::to_string(ntohs(in6->sin6_port));
}

runtime::Result<Conn> connectOne(const Context& ctx, const addrinfo* ai, Duration keepAlive) {
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return runtime::Fail("socket: " + runtime::ErrnoText(errno));
  // Owning the socket at once closes it on every failure return below.
  Conn conn(fd);
  setKeepAlive(fd, keepAlive);
  // A connect can finish at once, as it may on loopback.
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return conn;
  if (errno != EINPROGRESS) return runtime::Fail("connect: " + runtime::ErrnoText(errno));
  // Writable means the connect has ended, one way or another; SO_ERROR below tells which.
  if (auto st = WaitFd(ctx, fd, POLLOUT); !st) return runtime::Fail(st.error());
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  if (soErr != 0) return runtime::Fail("connect: " + runtime::ErrnoText(soErr));
  return conn;
}

}  // namespace

runtime::Clock& Context::TimeSource() const { return clock ? *clock : runtime::GetClock(); }

Context Context::WithTimeout(Duration d) const { return WithDeadline(TimeSource().Steady() + d); }

Context Context::WithDeadline(SteadyTime t) const {
  Context c = *this;
  // Only ever moves the deadline earlier: with one at now + 10 s, WithDeadline(now + 15 s) keeps
  // now + 10 s.
  if (!c.deadline || t < *c.deadline) c.deadline = t;
  return c;
}

std::optional<runtime::Error> Context::Err() const {
  // A fired signal is reported before a passed deadline.
  if (cancel && cancel->IsClosed()) return ErrCanceled();
  if (deadline && TimeSource().Steady() >= *deadline) return ErrTimeout();
  return std::nullopt;
}

QM_SENTINEL_ERROR(ErrTimeout, "i/o timeout");
QM_SENTINEL_ERROR(ErrCanceled, "operation was canceled");

int PollMillis(const Context& ctx, std::optional<SteadyTime> until) {
  if (!until) return -1;
  runtime::Clock& clock = ctx.TimeSource();
  auto left = *until - clock.Steady();
  if (left <= Duration::zero()) return 0;
  // A fake clock is looked at again after at most 20 ms of real time: 35 ms left yields 20, and a
  // real clock with 1.2 ms left yields 2.
  if (&clock != &runtime::RealClock()) left = std::min<Duration>(left, kFakeClockSlice);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Capped so the count fits in poll's int time-out.
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

runtime::Status WaitFd(const Context& ctx, int fd, short events) {
  for (;;) {
    if (auto err = ctx.Err()) return runtime::Fail(*err);
    // The second entry becomes readable when the cancel signal fires, which wakes the poll early.
    pollfd fds[2] = {{fd, events, 0}, {ctx.cancel ? ctx.cancel->PollFd() : -1, POLLIN, 0}};
    int n = poll(fds, ctx.cancel ? 2 : 1, PollMillis(ctx, ctx.deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::Fail("poll: " + runtime::ErrnoText(errno));
    }
    // Any event on the socket counts, errors included, so the caller's next call reports them; a
    // fired signal overrides a ready socket.
    if (n > 0 && fds[0].revents != 0 && !(ctx.cancel && ctx.cancel->IsClosed())) return {};
    // Timed out or cancelled: the next turn says which.
  }
}

Conn& Conn::operator=(Conn&& o) noexcept {
  // Self-move would otherwise close the socket it is about to keep.
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

int Conn::Release() { return std::exchange(fd_, -1); }

void Conn::Close() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
}

runtime::Result<size_t> Conn::Read(const Context& ctx, std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    // Checked before every attempt, so data already waiting is not read once the context has
    // ended.
    if (auto err = ctx.Err()) return runtime::Fail(*err);
    // Non-blocking per call, so the wait goes through WaitFd, where deadline and cancel apply.
    ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return runtime::Fail(runtime::ErrEOF());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return runtime::Fail("read: " + runtime::ErrnoText(errno));
    if (auto st = WaitFd(ctx, fd_, POLLIN); !st) return runtime::Fail(st.error());
  }
}

runtime::Status Conn::ReadFull(const Context& ctx, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(ctx, buf.subspan(got));
    if (!n) {
      // Bytes already received tell an end in the middle apart from an end before the first byte.
      if (got > 0 && n.error() == runtime::ErrEOF()) return runtime::Fail("unexpected EOF");
      return runtime::Fail(n.error());
    }
    got += *n;
  }
  return {};
}

runtime::Status Conn::WriteAll(const Context& ctx, std::span<const uint8_t> buf) {
  size_t put = 0;
  while (put < buf.size()) {
    if (auto err = ctx.Err()) return runtime::Fail(*err);
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
    ssize_t n = send(fd_, buf.data() + put, buf.size() - put, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      put += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return runtime::Fail("write: " + runtime::ErrnoText(errno));
    if (auto st = WaitFd(ctx, fd_, POLLOUT); !st) return runtime::Fail(st.error());
  }
  return {};
}

runtime::Result<Conn> DialTCP(const Context& ctx, std::string_view network,
                              std::string_view address, Duration keepAlive) {
  std::string prefix = "dial " + std::string(network) + " " + std::string(address) + ": ";
  int family;
  if (network == "tcp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    return runtime::Fail(prefix + "unknown network " + std::string(network));
  }
  auto hp = addr::SplitHostPort(address);
  if (!hp) return runtime::Fail(prefix + hp.error().Text());
  // The context's error is kept as cause, so Is(ErrTimeout()) or Is(ErrCanceled()) still matches
  // the prefixed text.
  if (auto err = ctx.Err()) return runtime::Fail(runtime::Error(prefix + err->Text(), *err));
  auto& [host, port] = *hp;

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host passes no node, and since the hints carry no AI_PASSIVE, getaddrinfo returns
  // loopback addresses.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      return runtime::Fail(prefix + "lookup " + host + ": no such host");
    }
    if (rc == EAI_SERVICE) return runtime::Fail(prefix + "unknown port " + port);
    return runtime::Fail(prefix + "lookup " + host + ": " + gai_strerror(rc));
  }
  std::vector<const addrinfo*> addrs;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) addrs.push_back(ai);
  }

  std::optional<runtime::Error> first;
  for (size_t i = 0; i < addrs.size(); ++i) {
    Context attempt = ctx;
    if (ctx.deadline) {
      // Each address gets an equal share of the time left, at least 2 s,
      // so one silent address cannot use up the whole dial.
      auto now = ctx.TimeSource().Steady();
      // With 9 s left and three addresses each gets 3 s; with 3 s left, each gets 2 s, but
      // WithDeadline still keeps the overall deadline.
      auto share = (*ctx.deadline - now) / static_cast<long>(addrs.size() - i);
      share = std::max<Duration>(share, std::chrono::seconds(2));
      attempt = ctx.WithDeadline(now + share);
    }
    auto conn = connectOne(attempt, addrs[i], keepAlive);
    if (conn) {
      freeaddrinfo(res);
      return conn;
    }
    // Only the first failure is reported, named by the exact address that was dialled, with the
    // underlying error as cause.
    if (!first) {
      first = runtime::Error("dial " + std::string(network) + " " +
                                 sockaddrText(addrs[i]->ai_addr) + ": " + conn.error().Text(),
                             conn.error());
    }
    // A per-address time-out moves on to the next address; only the overall deadline or a cancel
    // stops the loop.
    if (ctx.Err()) break;
  }
  freeaddrinfo(res);
  // Reached when the lookup gave no IPv4 or IPv6 address.
  if (!first) return runtime::Fail(prefix + "no suitable address found");
  return runtime::Fail(*first);
}

}  // namespace qm::xnet::proxy
