/*
 * Implements an HTTP test server and a forward proxy on top of an accept loop that runs serve once
 * per accepted connection. The server wraps the connection in TLS when configured. It then reads
 * request after request, records each one under mu_, asks the handler for a response and writes
 * it. The loop ends on a read or write error, on Stop, or when the connection is to close. The
 * proxy checks basic authentication, chooses the origin through route, dials it, then forwards the
 * first request or confirms a CONNECT and splices the two connections. Every read and write has a
 * time limit and follows the loop's stop context.
 */
#include "testing/httpserver/httpserver.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "testing/socks5/loopback.h"
#include "xnet/addr/hostport.h"

namespace qm::testing::httpserver {

namespace {

using xnet::proxy::Conn;
using xnet::proxy::Context;

// Bound of each read and write of the peers, so a broken test cannot hang.
Context opCtx(const Context& stop) { return stop.WithTimeout(std::chrono::seconds(10)); }

// Any code missing from this table gets the phrase "Status".
std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 405:
      return "Method Not Allowed";
    case 415:
      return "Unsupported Media Type";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// E.g. answer(204, {}, "") gives "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n".
// Content-Length is always computed from the body as finally sent.
std::string answer(int status, const Fields& fields, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : fields) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// Splits "METHOD target PROTO".
bool splitStart(const std::string& start, std::string& method, std::string& target,
                std::string& proto) {
  // The target runs from the first space to the last, so "GET /a b HTTP/1.1" gives the target "/a
  // b". A line with one space, where a == b, is rejected.
  auto a = start.find(' ');
  auto b = start.rfind(' ');
  if (a == std::string::npos || a == b) return false;
  method = start.substr(0, a);
  target = start.substr(a + 1, b - a - 1);
  proto = start.substr(b + 1);
  return true;
}

}  // namespace

// Server.

Server::Server(ServerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.handler) opts_.handler = [](const Request&, Response& r) { r.body = "ok"; };
}

Server::~Server() { Stop(); }

runtime::Status Server::Start() {
  // OpenSSL writes to the socket with write(2): a client that hangs up
  // mid-handshake must not kill the test binary, as it would not kill the
  // agent, which ignores SIGPIPE too.
  static std::once_flag once;
  // Ignoring SIGPIPE is process-wide, so it is done only once however many servers start.
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
  if (opts_.tls) {
    auto ctx = ServerTLSContext(opts_.tls->certPEM, opts_.tls->keyPEM);
    if (!ctx) return runtime::Fail(ctx.error());
    // sslctx_ is set before the loop accepts anything, so serving tasks read it without the lock.
    sslctx_ = *ctx;
  }
  return loop_.Start(opts_.ip, "http", [this](Conn c, uint64_t id) { serve(std::move(c), id); });
}

void Server::Stop() { loop_.Stop(); }

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Server::serve(Conn c, uint64_t id) {
  // The serving task is detached, and Stop returns once it is counted done:
  // what OpenSSL keeps for this thread goes first, not in the thread's exit,
  // which can run after the test process ended and read as a leak.
  struct ThreadStateGone {
    // The destructor runs on every return path out of serve.
    ~ThreadStateGone() { OPENSSL_thread_stop(); }
  } gone;
  const Context stop = loop_.StopContext();
  // A silent server holds the connection open until Stop and never reads from it or writes to it.
  if (opts_.silent) {
    loop_.StopSignal().Wait();
    return;
  }
  std::unique_ptr<Stream> s;
  if (sslctx_) {
    auto t = AcceptTLS(std::move(c), sslctx_.get(), opCtx(stop));
    // Returning drops the stream, which closes the connection after a failed handshake.
    if (!t) return;
    s = std::move(*t);
  } else {
    s = PlainStream(std::move(c));
  }
  // One Reader serves the whole connection, so bytes buffered past one request become the start of
  // the next.
  Reader r(*s);
  for (;;) {
    auto head = r.ReadHead(opCtx(stop));
    if (!head) return;
    Request req;
    if (!splitStart(head->start, req.method, req.target, req.proto)) return;
    req.header = head->fields;
    req.conn = id;
    req.tls = sslctx_ != nullptr;
    auto body = r.ReadBody(opCtx(stop), *head);
    if (!body) return;
    req.body = std::move(*body);
    {
      std::lock_guard lock(mu_);
      // The request is recorded before the handler runs, so requests that are dropped or left
      // unanswered still show in Requests.
      requests_.push_back(req);
    }
    Response resp;
    opts_.handler(req, resp);
    // The handler may block until Stop; once stopped, nothing more is written.
    if (loop_.StopSignal().IsClosed() || resp.drop) return;
    Fields fields = resp.header;
    std::string out = resp.body;
    if (resp.gzip) {
      // The body is compressed before answer builds the head, so Content-Length counts the
      // compressed bytes.
      out = Gzip(out);
      fields.emplace_back("Content-Encoding", "gzip");
    }
    // The field name is matched without regard to case, but the value must be exactly "close".
    bool close = resp.close || req.Header("Connection") == "close";
    if (close) fields.emplace_back("Connection", "close");
    if (!s->Write(opCtx(stop), answer(resp.status, fields, out)) || close) return;
  }
}

// Proxy.

Proxy::Proxy(ProxyOptions opts) : opts_(std::move(opts)) {
  if (!opts_.route) {
    // An unparsable host:port, or one whose host is not loopback, maps to "", which means refused.
    opts_.route = [](const std::string& hostport) -> std::string {
      auto hp = xnet::addr::SplitHostPort(hostport);
      return hp && socks5::IsLoopbackHost(hp->first) ? hostport : "";
    };
  }
}

Proxy::~Proxy() { Stop(); }

runtime::Status Proxy::Start() {
  return loop_.Start("127.0.0.1", "proxy", [this](Conn c, uint64_t) { serve(std::move(c)); });
}

void Proxy::Stop() { loop_.Stop(); }

std::vector<ProxyRequest> Proxy::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Proxy::serve(Conn c) {
  const Context stop = loop_.StopContext();
  auto s = PlainStream(std::move(c));
  Reader r(*s);
  // With no user configured, `want` is empty and every request counts as authorized.
  std::string want = opts_.user.empty() ? "" : BasicAuth(opts_.user, opts_.password);
  for (;;) {
    auto head = r.ReadHead(opCtx(stop));
    if (!head) return;
    ProxyRequest rec;
    std::string target, proto;
    if (!splitStart(head->start, rec.method, rec.target, proto)) return;
    rec.authorization = FieldValue(head->fields, "Proxy-Authorization");
    rec.authorized = want.empty() || rec.authorization == want;
    {
      std::lock_guard lock(mu_);
      // Rejected attempts are recorded too, so tests can check what credentials were sent.
      requests_.push_back(rec);
    }
    // Reading the body even for a rejected request keeps the next request on this connection
    // aligned.
    auto body = r.ReadBody(opCtx(stop), *head);
    if (!body) return;
    if (!rec.authorized) {
      if (!s->Write(opCtx(stop),
                    answer(407, {{"Proxy-Authenticate", "Basic realm=\"test\""}}, ""))) {
        return;
      }
      // A 407 keeps the connection open, so the client can retry with credentials.
      continue;
    }

    // The origin: the CONNECT target, or the authority of an absolute URL.
    std::string hostport = rec.target, path = "/";
    bool tunnel = rec.method == "CONNECT";
    if (!tunnel) {
      auto sep = rec.target.find("://");
      if (sep == std::string::npos) return;
      std::string rest = rec.target.substr(sep + 3);
      auto slash = rest.find('/');
      hostport = rest.substr(0, slash);
      if (slash != std::string::npos) path = rest.substr(slash);
      if (hostport.find(':') == std::string::npos || hostport.back() == ']') hostport += ":80";
    }
    std::string to = opts_.route(hostport);
    // A refused route takes the same 502 path as a failed dial, and the connection stays open.
    auto upstream = to.empty() ? runtime::Result<Conn>(runtime::Fail("refused"))
                               : xnet::proxy::DialTCP(opCtx(stop), "tcp", to, {});
    if (!upstream) {
      if (!s->Write(opCtx(stop), answer(502, {}, ""))) return;
      continue;
    }
    std::string first;
    if (tunnel) {
      if (!s->Write(opCtx(stop), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    } else {
      // Forward the request in origin form, less the proxy's own fields.
      first = rec.method + " " + path + " " + proto + "\r\n";
      for (const auto& [k, v] : head->fields) {
        // Only these two spellings are filtered; a field named "PROXY-..." would be forwarded.
        if (k.starts_with("Proxy-") || k.starts_with("proxy-")) continue;
        first += k + ": " + v + "\r\n";
      }
      first += "\r\n" + *body;
    }
    // Bytes the client sent past this request, such as a TLS ClientHello right after CONNECT, sit
    // in the Reader's buffer and would be lost without this.
    first += r.TakeBuffered();
    Conn& up = *upstream;
    if (!first.empty() &&
        !up.WriteAll(opCtx(stop), {reinterpret_cast<const uint8_t*>(first.data()), first.size()})) {
      return;
    }
    // From here on the client and the origin talk directly.
    socks5::Splice(s->Conn(), up, stop);
    return;
  }
}

}  // namespace qm::testing::httpserver
