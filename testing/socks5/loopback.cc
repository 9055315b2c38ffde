/*
 * Loopback plumbing for proxy tests. ListenLoopback opens a non-blocking listener on a
 * kernel-chosen port, Accept waits on the proxy context when no connection is ready, and Splice
 * copies bytes both ways between two connections. AcceptLoop runs Accept on its own task and
 * serves each connection on a detached task counted in serving_ under mu_. Stop closes the stop
 * signal, joins the accept task and waits for that count to reach zero before closing the socket.
 */
#include "testing/socks5/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "xnet/addr/hostport.h"
#include "xnet/addr/ip.h"

namespace qm::testing::socks5 {

runtime::Result<Listener> ListenLoopback(const std::string& ip) {
  auto parsed = xnet::addr::ParseIP(ip);
  if (!parsed) return runtime::Fail("listen: bad address " + ip);
  // An address containing a colon is opened as IPv6 even when ParseIP reports it as IPv4.
  bool v6 = !parsed->Is4() || ip.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return runtime::Fail(std::string("socket: ") + std::strerror(errno));
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The zeroed storage leaves the port at 0, so bind takes any free port and getsockname below
  // reads the chosen one back into ss.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
    len = sizeof *in;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    std::string err = std::strerror(errno);
    close(fd);
    return runtime::Fail("listen " + ip + ": " + err);
  }
  uint16_t port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return Listener{fd, port};
}

runtime::Result<xnet::proxy::Conn> Accept(int fd, const xnet::proxy::Context& ctx) {
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return xnet::proxy::Conn(c);
    // An interrupted call, or a connection aborted before it was taken, just retries; only other
    // errors fail.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return runtime::Fail(std::string("accept: ") + std::strerror(errno));
    }
    // With nothing pending, it blocks until the socket is readable or the context ends, whose
    // error is then returned.
    if (auto st = xnet::proxy::WaitFd(ctx, fd, POLLIN); !st) return runtime::Fail(st.error());
  }
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = xnet::addr::ParseIP(host);
  if (!ip) return false;
  // Any 127.x.x.x address counts as loopback; for IPv6, only ::1 does.
  if (ip->Is4()) return ip->Bytes()[0] == 127;
  return *ip == *xnet::addr::ParseIP("::1");
}

void Splice(xnet::proxy::Conn& a, xnet::proxy::Conn& b, const xnet::proxy::Context& ctx) {
  uint8_t buf[16384];
  for (;;) {
    // poll ignores a -1 descriptor, so without a cancel signal only the two sockets are watched.
    pollfd fds[3] = {{a.Fd(), POLLIN, 0},
                     {b.Fd(), POLLIN, 0},
                     {ctx.cancel ? ctx.cancel->PollFd() : -1, POLLIN, 0}};
    int n = poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    // Cancellation is checked before any read, so a stop ends the splice even while data is ready.
    if (n < 0 || ctx.Err()) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      auto& from = i == 0 ? a : b;
      auto& to = i == 0 ? b : a;
      auto got = from.Read(ctx, buf);
      // A failed read or a failed write on either side ends the whole splice, in both directions.
      if (!got) return;
      if (!to.WriteAll(ctx, {buf, *got})) return;
    }
  }
}

runtime::Status AcceptLoop::Start(const std::string& ip, const std::string& taskName, Serve serve) {
  auto l = ListenLoopback(ip);
  if (!l) return runtime::Fail(l.error());
  fd_ = l->fd;
  port_ = l->port;
  addr_ = xnet::addr::JoinHostPort(ip, std::to_string(port_));
  serve_ = std::move(serve);
  taskName_ = taskName;
  stop_.emplace();
  acceptTask_ = runtime::Go(taskName + "-accept", [this] { run(); });
  return {};
}

void AcceptLoop::Stop() {
  // Returns early when never started or already stopped, so a second call does nothing.
  if (!stop_ || stop_->IsClosed()) return;
  stop_->Close();
  // Joining first means no new connection task can start once the wait below begins.
  if (acceptTask_.Joinable()) acceptTask_.Join();
  {
    std::unique_lock lock(mu_);
    served_.wait(lock, [this] { return serving_ == 0; });
  }
  close(fd_);
  fd_ = -1;
}

uint64_t AcceptLoop::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void AcceptLoop::run() {
  for (;;) {
    auto c = Accept(fd_, StopContext());
    if (!c) return;
    std::lock_guard lock(mu_);
    uint64_t id = ++accepted_;
    auto conn = std::make_shared<xnet::proxy::Conn>(std::move(*c));
    // Under mu_: the task's count goes down only after it went up.
    runtime::Go(taskName_ + "-conn", [this, conn, id] {
      // The guard decrements the count even if serve_ throws, and it wakes Stop when the last
      // connection ends.
      struct Served {
        AcceptLoop& loop;
        ~Served() {
          std::lock_guard lock(loop.mu_);
          if (--loop.serving_ == 0) loop.served_.notify_all();
        }
      } served{*this};
      serve_(std::move(*conn), id);
    }).Detach();
    ++serving_;
  }
}

xnet::proxy::Context AcceptLoop::StopContext() const {
  return xnet::proxy::Context{std::nullopt, stop_, &runtime::RealClock()};
}

}  // namespace qm::testing::socks5
