// Socket helpers that the loopback test peers share.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/done.h"
#include "runtime/error.h"
#include "runtime/task.h"
#include "xnet/proxy/conn.h"

namespace qm::testing::socks5 {

struct Listener {
  int fd = -1;
  uint16_t port = 0;
};

// Listens on `ip` (127.0.0.1 or ::1) at a free port.
runtime::Result<Listener> ListenLoopback(const std::string& ip = "127.0.0.1");

// Waits for a connection on `fd`, or for the context to end.
runtime::Result<xnet::proxy::Conn> Accept(int fd, const xnet::proxy::Context& ctx);

// True for "localhost" and loopback addresses: the only targets the peers
// ever connect to.
bool IsLoopbackHost(std::string_view host);

// Copies bytes both ways until either side closes or the context ends.
void Splice(xnet::proxy::Conn& a, xnet::proxy::Conn& b, const xnet::proxy::Context& ctx);

// Accepts connections on a loopback listener and serves each on a task of
// its own until Stop, which ends every wait under StopSignal() and joins
// all the tasks.
class AcceptLoop {
 public:
  // Gets each connection with its number: 1 for the first, and so on.
  using Serve = std::function<void(xnet::proxy::Conn conn, uint64_t id)>;

  AcceptLoop() = default;
  ~AcceptLoop() { Stop(); }
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  runtime::Status Start(const std::string& ip, const std::string& taskName, Serve serve);
  void Stop();

  // "127.0.0.1:port" or "[::1]:port".
  std::string Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  uint64_t Accepted() const;
  // Closed by Stop; bounds every wait of the serving tasks.
  const runtime::Done& StopSignal() const { return *stop_; }
  // The context of the serving tasks: the stop, on the real clock (test
  // peers keep real time while the code under test runs on a fake one).
  xnet::proxy::Context StopContext() const;

 private:
  void run();

  Serve serve_;
  std::string taskName_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string addr_;
  std::optional<runtime::Done> stop_;
  mutable std::mutex mu_;
  uint64_t accepted_ = 0;
  // Serving tasks still running. They are detached, so one that ended
  // before a process exits without Stop (a death test's child) is no
  // thread left unjoined; Stop waits for them instead.
  std::size_t serving_ = 0;
  std::condition_variable served_;
  runtime::Task acceptTask_;
};

}  // namespace qm::testing::socks5
