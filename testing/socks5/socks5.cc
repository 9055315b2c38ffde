/*
 * Implements the loopback SOCKS5 test peer: a Session reads the greeting, authentication and
 * request into its Request record and writes replies, and a Proxy runs one Session per accepted
 * connection on an AcceptLoop task. Each session goes to the handler, which is either the stock
 * Serve or a scripted one, and its record is appended to the list only after the handler returns.
 * Each single read, write or dial is bounded by opCtx, a five-second timeout on top of the stop
 * context. Splicing uses the stop context alone, so a relay lasts until a side closes or Stop.
 * Serve follows the protocol order: greeting, method choice, optional authentication, request,
 * reply, relay.
 */
#include "testing/socks5/socks5.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "testing/socks5/loopback.h"
#include "xnet/addr/hostport.h"
#include "xnet/addr/ip.h"

namespace qm::testing::socks5 {

using xnet::proxy::Conn;
using xnet::proxy::Context;

// Each call builds a fresh timeout, so the five seconds apply to one operation, not to the whole
// session.
Context Session::opCtx() const { return ctx_.WithTimeout(std::chrono::seconds(5)); }

runtime::Status Session::ReadGreeting() {
  uint8_t head[2];
  // The head is the version byte and the method count; a count of 0 gives an empty method list and
  // an empty second read.
  if (auto st = conn_.ReadFull(opCtx(), head); !st) return st;
  record_.greeting.assign(head, head + 2);
  record_.methods.resize(head[1]);
  if (auto st = conn_.ReadFull(opCtx(), record_.methods); !st) return st;
  record_.greeting.insert(record_.greeting.end(), record_.methods.begin(), record_.methods.end());
  return {};
}

runtime::Status Session::ReadAuth() {
  uint8_t head[2];
  if (auto st = conn_.ReadFull(opCtx(), head); !st) return st;
  std::vector<uint8_t> user(head[1]);
  if (auto st = conn_.ReadFull(opCtx(), user); !st) return st;
  uint8_t plen;
  if (auto st = conn_.ReadFull(opCtx(), {&plen, 1}); !st) return st;
  std::vector<uint8_t> pass(plen);
  if (auto st = conn_.ReadFull(opCtx(), pass); !st) return st;
  record_.user.assign(user.begin(), user.end());
  record_.password.assign(pass.begin(), pass.end());
  return {};
}

// The head is version, command, a reserved byte and the address type; only types 1 (4 bytes), 3 (a
// length byte, then that many bytes) and 4 (16 bytes) are read on.
runtime::Status Session::ReadRequest() {
  uint8_t head[4];
  if (auto st = conn_.ReadFull(opCtx(), head); !st) return st;
  record_.command = head[1];
  record_.addrType = head[3];
  std::vector<uint8_t> addr;
  if (head[3] == 1 || head[3] == 4) {
    addr.resize(head[3] == 1 ? 4 : 16);
  } else if (head[3] == 3) {
    uint8_t len;
    if (auto st = conn_.ReadFull(opCtx(), {&len, 1}); !st) return st;
    addr.resize(len);
  } else {
    return runtime::Fail("socks5 peer: address type " + std::to_string(head[3]));
  }
  if (auto st = conn_.ReadFull(opCtx(), addr); !st) return st;
  uint8_t port[2];
  if (auto st = conn_.ReadFull(opCtx(), port); !st) return st;
  // The port is big-endian: bytes 0x1f 0x90 give 8080.
  record_.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  if (head[3] == 1) {
    record_.host = xnet::addr::IP::V4({addr[0], addr[1], addr[2], addr[3]}).String();
  } else if (head[3] == 4) {
    std::array<uint8_t, 16> b;
    std::copy(addr.begin(), addr.end(), b.begin());
    record_.host = xnet::addr::IP::V6(b).String();
  } else {
    record_.host.assign(addr.begin(), addr.end());
  }
  return {};
}

runtime::Status Session::Send(std::span<const uint8_t> bytes) {
  return conn_.WriteAll(opCtx(), bytes);
}

runtime::Status Session::Send(std::string_view bytes) {
  return Send({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

runtime::Status Session::SendReply(uint8_t code, uint8_t type) {
  // The fixed reply fields are version 5, the code and a reserved zero; any type other than 1, 3
  // or 4 is sent with no address and no port.
  std::vector<uint8_t> reply = {5, code, 0, type};
  if (type == 1) {
    reply.insert(reply.end(), {127, 0, 0, 1});
  } else if (type == 4) {
    // Fifteen zeros and a 1 make the IPv6 address ::1.
    reply.insert(reply.end(), 15, 0);
    reply.push_back(1);
  } else if (type == 3) {
    std::string_view name = "bound.test";
    reply.push_back(static_cast<uint8_t>(name.size()));
    reply.insert(reply.end(), name.begin(), name.end());
  }
  if (type == 1 || type == 3 || type == 4) reply.insert(reply.end(), {0x1f, 0x90});
  return Send(reply);
}

void Session::WaitStop() {
  // With no cancel signal in the context, this returns at once instead of waiting.
  if (ctx_.cancel) ctx_.cancel->Wait();
}

runtime::Status Session::Relay(std::string_view address) {
  auto hp = xnet::addr::SplitHostPort(address);
  if (!hp || !IsLoopbackHost(hp->first)) {
    return runtime::Fail("socks5 peer: refusing to relay to " + std::string(address));
  }
  // Only the dial has a timeout; Splice then runs on ctx_ and ends only on close or stop.
  auto target = xnet::proxy::DialTCP(opCtx(), "tcp", address, {});
  if (!target) return runtime::Fail(target.error());
  Splice(conn_, *target, ctx_);
  return {};
}

// Options are moved into the lambda, so the stock behaviour keeps its own copy for the life of the
// proxy.
Proxy::Proxy(Options opts) : handler_([opts = std::move(opts)](Session& s) { Serve(s, opts); }) {}

Proxy::Proxy(Handler handler) : handler_(std::move(handler)) {}

Proxy::~Proxy() { Stop(); }

runtime::Status Proxy::Start() {
  return loop_.Start("127.0.0.1", "socks5", [this](Conn c, uint64_t) { serve(std::move(c)); });
}

void Proxy::Stop() { loop_.Stop(); }

std::vector<Request> Proxy::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Proxy::serve(Conn c) {
  // Each session gets the loop's stop context, so Stop ends its reads, its waits and its splice.
  Session s(std::move(c), loop_.StopContext());
  handler_(s);
  std::lock_guard lock(mu_);
  // The record is stored after the handler returns, so Requests shows only finished sessions,
  // including ones that failed midway.
  requests_.push_back(s.record_);
}

void Proxy::Serve(Session& s, const Options& opts) {
  if (!s.ReadGreeting()) return;
  const auto& methods = s.record().methods;
  bool wantAuth = !opts.user.empty();
  // Method 2 is user name and password and 0 is no authentication; the proxy offers only the one
  // that Options call for.
  uint8_t method = wantAuth ? 2 : 0;
  if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
    // A 255 answer means that no offered method is acceptable; the connection ends after it.
    s.Send(std::vector<uint8_t>{5, 255});
    return;
  }
  if (!s.Send(std::vector<uint8_t>{5, method})) return;
  if (wantAuth) {
    if (!s.ReadAuth()) return;
    bool ok = s.record().user == opts.user && s.record().password == opts.password;
    s.record().authenticated = ok;
    // The RFC 1929 status is 0 for success and 1 for failure; a bad password is still answered
    // before the session ends.
    if (!s.Send(std::vector<uint8_t>{1, static_cast<uint8_t>(ok ? 0 : 1)}) || !ok) return;
  }
  if (!s.ReadRequest()) return;
  // A forced reply code skips the command check and any dialing.
  if (opts.replyCode != 0) {
    s.SendReply(opts.replyCode, opts.boundType);
    return;
  }
  if (s.record().command != 1) {
    // Only CONNECT (1) is served; code 7 rejects any other command.
    s.SendReply(7);
    return;
  }
  std::string target =
      opts.forwardTo.empty()
          ? xnet::addr::JoinHostPort(s.record().host, std::to_string(s.record().port))
          : opts.forwardTo;
  auto hp = xnet::addr::SplitHostPort(target);
  if (!hp || !IsLoopbackHost(hp->first)) {
    // A target that is not loopback gets code 2 and is never dialed.
    s.SendReply(2);
    return;
  }
  auto upstream = xnet::proxy::DialTCP(s.opCtx(), "tcp", target, {});
  if (!upstream) {
    // A failed dial is answered with code 5.
    s.SendReply(5);
    return;
  }
  if (!s.SendReply(0, opts.boundType)) return;
  if (!opts.afterReply.empty() && !s.Send(opts.afterReply)) return;
  Splice(s.conn(), *upstream, s.ctx());
}

}  // namespace qm::testing::socks5
