// A SOCKS5 proxy on loopback for tests: a stock proxy whose answers are set
// by Options, or a scripted handler per connection; it records what every
// client asked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "testing/socks5/loopback.h"
#include "xnet/proxy/conn.h"

namespace qm::testing::socks5 {

// What one client sent.
struct Request {
  std::vector<uint8_t> greeting;  // the whole greeting as read
  std::vector<uint8_t> methods;
  bool authenticated = false;
  std::string user;
  std::string password;
  uint8_t command = 0;
  uint8_t addrType = 0;
  std::string host;  // text of the address or name
  uint16_t port = 0;
};

class Proxy;

// One accepted connection, for handlers. Every read is bounded by five
// seconds and by the proxy's stop.
class Session {
 public:
  xnet::proxy::Conn& conn() { return conn_; }
  Request& record() { return record_; }
  const xnet::proxy::Context& ctx() const { return ctx_; }

  // Reads the greeting; fills record().greeting and methods.
  runtime::Status ReadGreeting();
  // Reads a user name and password request (RFC 1929).
  runtime::Status ReadAuth();
  // Reads a request; fills command, addrType, host and port.
  runtime::Status ReadRequest();
  runtime::Status Send(std::span<const uint8_t> bytes);
  runtime::Status Send(std::string_view bytes);
  // A reply with `code` and a bound address of type `type`.
  runtime::Status SendReply(uint8_t code, uint8_t type = 1);
  // Stays connected and silent until the proxy stops.
  void WaitStop();
  // Dials `address` (a loopback address) and copies bytes both ways until
  // either side closes or the proxy stops.
  runtime::Status Relay(std::string_view address);

 private:
  friend class Proxy;
  Session(xnet::proxy::Conn c, xnet::proxy::Context ctx) : conn_(std::move(c)), ctx_(ctx) {}
  xnet::proxy::Context opCtx() const;

  xnet::proxy::Conn conn_;
  xnet::proxy::Context ctx_;
  Request record_;
};

using Handler = std::function<void(Session&)>;

// The stock proxy's behaviour.
struct Options {
  // When set, only user name and password authentication is accepted, and
  // only with these credentials.
  std::string user{};
  std::string password{};
  // The CONNECT reply code; a non-zero code ends the connection after it.
  uint8_t replyCode = 0;
  // Bound address type in the reply: 1 (IPv4), 3 (a 10-byte name), 4
  // (IPv6), or any other value sent as is with no address.
  uint8_t boundType = 1;
  // Bytes sent right after a successful reply, before any relayed byte.
  std::string afterReply{};
  // Where a granted CONNECT goes: this address, or when empty the requested
  // host and port, which must be a loopback address or "localhost".
  std::string forwardTo{};
};

class Proxy {
 public:
  explicit Proxy(Options opts = {});
  explicit Proxy(Handler handler);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Listens on 127.0.0.1 at a free port.
  runtime::Status Start();
  // Ends every connection and waits for their tasks.
  void Stop();

  std::string Addr() const { return loop_.Addr(); }
  uint16_t Port() const { return loop_.Port(); }
  std::vector<Request> Requests() const;
  size_t Accepted() const { return loop_.Accepted(); }

  // The stock behaviour, for handlers that wrap it.
  static void Serve(Session& s, const Options& opts);

 private:
  void serve(xnet::proxy::Conn c);

  Handler handler_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  AcceptLoop loop_;  // last: stopped first, while the rest still stands
};

}  // namespace qm::testing::socks5
