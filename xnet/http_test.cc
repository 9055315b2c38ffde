/*
 * Tests Transport and Client against local HTTP, HTTPS, HTTP-proxy and SOCKS5 servers. Each test
 * builds a server, drives requests through a Transport, and checks both the returned responses and
 * the requests the server recorded. Those records are read after the server is stopped. The areas
 * covered are the headers the library adds, gzip handling, the answer-size bound, choice of TLS
 * roots, host-name checks, each time-out on the injected clock, cancellation, reuse and expiry of
 * idle connections, the dial and proxy hooks, concurrent use and rejected URLs.
 */
#include "xnet/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/done.h"
#include "runtime/task.h"
#include "testing/httpserver/httpserver.h"
#include "testing/socks5/env.h"
#include "testing/socks5/loopback.h"
#include "testing/socks5/socks5.h"
#include "xnet/fixture_test.h"

namespace qm::xnet {
namespace {

using testing::httpserver::BasicAuth;
using testing::httpserver::Proxy;
using testing::httpserver::ProxyOptions;
using testing::httpserver::Server;
namespace hs = testing::httpserver;

// Options whose roots are the fixture CA's pool, so the TLS test servers' certificates verify;
// used by tests that need a working HTTPS exchange but are not about roots.
TransportOptions trusting() {
  TransportOptions o;
  o.roots = TLSFixture::Get().caPool;
  return o;
}

TEST(Transport, SendsWhatTheCallerAsked) {
  Server srv(plainServer([](const hs::Request& r, hs::Response& resp) {
    // POST answers 201 and everything else 200, so the status proves which method arrived; the
    // echoed header and body prove the target, query included.
    resp.status = r.method == "POST" ? 201 : 200;
    resp.header = {{"X-Seen", r.method + " " + r.target}};
    resp.body = "body of " + r.target;
  }));
  ASSERT_TRUE(srv.Start());
  Transport t;

  Request get;
  get.url = srv.URL() + "/v1/x?a=1";
  get.header.Add("X-Token", "t1");
  auto r1 = t.RoundTrip(get);
  ASSERT_TRUE(r1) << r1.error().Text();
  EXPECT_EQ(r1->statusCode, 200);
  EXPECT_EQ(r1->status, "200 OK");
  EXPECT_EQ(r1->proto, "HTTP/1.1");
  // Looked up in lower case while the server set "X-Seen", so header lookup ignores case.
  EXPECT_EQ(r1->header.Get("x-seen"), "GET /v1/x?a=1");
  EXPECT_EQ(r1->body, "body of /v1/x?a=1");

  Request post;
  post.method = "POST";
  post.url = srv.URL() + "/v1/events";
  post.header.Add("Content-Type", "application/json");
  post.body = R"({"a":1})";
  auto r2 = t.RoundTrip(post);
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(r2->statusCode, 201);

  Request put;
  put.method = "PUT";
  put.url = srv.URL() + "/v1/empty";
  // A PUT with no body at all, checked below for the headers it still carries.
  ASSERT_TRUE(t.RoundTrip(put));

  srv.Stop();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].proto, "HTTP/1.1");
  EXPECT_EQ(reqs[0].Header("X-Token"), "t1");
  // The caller set only X-Token, so Accept-Encoding came from the transport itself.
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
  // No fields of the library's own beyond the necessary ones.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Accept"), "");
    EXPECT_EQ(r.Header("Expect"), "");
  }
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, R"({"a":1})");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].Header("Content-Type"), "");
  // An empty body still declares a zero length, and no Content-Type is invented for it.
  EXPECT_EQ(reqs[2].Header("Content-Length"), "0");
  // One kept connection served all three.
  EXPECT_EQ(reqs[2].conn, reqs[0].conn);
}

// The 5000-byte body is gzipped by the server; whether the transport decodes it depends on whether
// the caller asked for an encoding itself.
TEST(Transport, DecodesGzipAnswers) {
  std::string big(5000, 'z');
  Server srv(plainServer([&](const hs::Request&, hs::Response& resp) {
    resp.body = big;
    resp.gzip = true;
  }));
  ASSERT_TRUE(srv.Start());
  Transport t;
  Request req;
  req.url = srv.URL() + "/z";
  auto r = t.RoundTrip(req);
  ASSERT_TRUE(r) << r.error().Text();
  // Once decoded, Content-Encoding no longer describes the body, so it is removed and uncompressed
  // is set instead.
  EXPECT_TRUE(r->uncompressed);
  EXPECT_EQ(r->body, big);
  EXPECT_FALSE(r->header.Has("Content-Encoding"));

  // A caller that asks for an encoding itself gets the bytes as sent.
  req.header.Add("Accept-Encoding", "gzip");
  auto raw = t.RoundTrip(req);
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->uncompressed);
  EXPECT_EQ(raw->header.Get("Content-Encoding"), "gzip");
  // Compares with the server's own gzip of the same text, so the bytes must match exactly as sent.
  EXPECT_EQ(raw->body, hs::Gzip(big));
}

// A loopback listener that answers one request with a header that declares
// no length, then sends `total` bytes and closes.
class EndlessAnswer {
 public:
  // Binds port zero on loopback so the kernel picks a free port, then reads it back with
  // getsockname to build the URL.
  explicit EndlessAnswer(size_t total) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
    task_ = runtime::Go("endless", [this, total] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // Reads only up to the blank line that ends the request head; a body, if any, is ignored.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
      // With no Content-Length and Connection: close, the body runs until the socket closes, so
      // only the transport's own bound can stop the read.
      std::string out = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
      std::string block(64 << 10, 'e');
      // The first turn sends the head and later turns send 65536-byte blocks; a failed send, as
      // when the client has hung up at its bound, ends the loop early.
      for (size_t sent = 0; sent < total && !out.empty(); sent += block.size()) {
        if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
        out = block;
      }
      ::close(c);
    });
  }
  // Shutting the listener down lets an accept that never got a client return, so the task can be
  // joined before the socket is closed.
  ~EndlessAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    task_.Join();
    ::close(fd_);
  }
  const std::string& URL() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
  runtime::Task task_;
};

// Every answer body is bounded as sent and once decoded: a declared length
// past the bound, a small gzip answer that decodes past it, and an answer
// of no declared length that keeps coming all end in the same error.
TEST(Transport, AnswersPastTheBoundAreErrors) {
  // Exactly the bound, which must still be accepted in full.
  const std::string atBound(kMaxAnswerBody, 'a');
  // Zeros compress so well that the sent size stays under a sixteenth of the bound; only decoding
  // takes it past, which is what the bomb case tests.
  const std::string bomb = hs::Gzip(std::string(8 * kMaxAnswerBody, '\0'));
  ASSERT_LT(bomb.size(), kMaxAnswerBody / 16);
  struct Case {
    const char* what;
    std::function<void(hs::Response&)> answer;
    bool ok;
  } cases[] = {
      {"at the bound", [&](hs::Response& r) { r.body = atBound; }, true},
      {"one byte past it", [&](hs::Response& r) { r.body = atBound + "b"; }, false},
      {"a gzip bomb",
       [&](hs::Response& r) {
         // The server gzips this itself, so what travels is small and the assertion above holds
         // for it.
         r.body = std::string(8 * kMaxAnswerBody, '\0');
         r.gzip = true;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh server for each case, so one case's failure cannot leave a connection that the next
    // one reuses.
    Server srv(plainServer([&](const hs::Request&, hs::Response& resp) { c.answer(resp); }));
    ASSERT_TRUE(srv.Start());
    Transport t;
    Request req;
    req.url = srv.URL() + "/big";
    auto r = t.RoundTrip(req);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->body.size(), kMaxAnswerBody);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrAnswerTooLarge())) << r.error().Text();
    // The error text is the method and quoted URL, then the reason; the bound in it must equal
    // kMaxAnswerBody.
    EXPECT_EQ(r.error().Text(), "Get \"" + req.url + "\": answer body larger than 4194304 bytes");
  }
  // Sixty-four times the bound and no declared length: the transport must stop by counting the
  // bytes it reads.
  EndlessAnswer endless(64 * kMaxAnswerBody);
  Transport t;
  Request req;
  req.url = endless.URL();
  auto r = t.RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrAnswerTooLarge())) << r.error().Text();
}

TEST(Transport, TrustedRoots) {
  const auto& f = TLSFixture::Get();
  Server srv(tlsServer());
  ASSERT_TRUE(srv.Start());
  Request req;
  req.url = srv.URL() + "/";
  Request byName;
  // The same server reached by the name localhost, so each case is checked both through srv.URL()
  // and through a host name.
  byName.url = "https://localhost:" + std::to_string(srv.Port()) + "/";

  struct Case {
    std::string name;
    std::shared_ptr<const RootPool> roots;
    // Given to the transport as the file it reads the system's roots from.
    std::string systemFile;
    bool skip;
    bool ok;
  } cases[] = {
      {"replaced by the CA", f.caPool, "", false, true},
      {"system roots alone", nullptr, "", false, false},
      {"system roots trust the CA", nullptr, f.caFile, false, true},
      // Replacing must drop the system's roots, not add to them.
      {"replaced while the system trusts the CA", f.otherPool, f.caFile, false, false},
      {"checks off", nullptr, "", true, true},
      {"checks off, other roots", f.otherPool, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions o;
    o.roots = c.roots;
    o.systemRootsFile = c.systemFile;
    o.insecureSkipVerify = c.skip;
    Transport t(o);
    for (const auto* r : {&req, &byName}) {
      auto resp = t.RoundTrip(*r);
      EXPECT_EQ(resp.has_value(), c.ok) << (resp ? "" : resp.error().Text());
      if (!c.ok && !resp) {
        // A case meant to fail must fail on the certificate and not for some other reason.
        EXPECT_NE(resp.error().Text().find("certificate"), std::string::npos);
      }
    }
  }

  // Roots set later count for the next connection.
  Transport t;
  // A default transport does not trust the CA; after SetRoots the same transport succeeds, so the
  // failed attempt left no connection behind to reuse.
  EXPECT_FALSE(t.RoundTrip(req));
  t.SetRoots(f.caPool);
  EXPECT_TRUE(t.RoundTrip(req));
}

TEST(Transport, IPv6Loopback) {
  hs::ServerOptions o = tlsServer();
  o.ip = "::1";
  Server srv(o);
  // Starting fails where ::1 cannot be bound, and the test is then skipped, not failed.
  if (!srv.Start()) GTEST_SKIP() << "no IPv6 loopback here";
  Transport t(trusting());
  Request req;
  req.url = srv.URL() + "/six";
  // An IPv6 literal must appear in brackets in the URL.
  ASSERT_EQ(req.url.rfind("https://[::1]:", 0), 0u);
  auto r = t.RoundTrip(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
}

TEST(Transport, RefusesAWrongHostName) {
  // The certificate names only elsewhere.test while the server is reached at its own address, so
  // the chain verifies but the name does not match.
  auto pair = TLSFixture::Get().ca.Issue({"elsewhere.test"}, {});
  ASSERT_TRUE(pair);
  hs::ServerOptions o;
  o.tls = *pair;
  Server srv(o);
  ASSERT_TRUE(srv.Start());
  Transport t(trusting());
  Request req;
  req.url = srv.URL() + "/";
  auto r = t.RoundTrip(req);
  ASSERT_FALSE(r);
  TransportOptions skip = trusting();
  skip.insecureSkipVerify = true;
  // With verification off the same mismatch is accepted, which shows the refusal came from the
  // name check.
  EXPECT_TRUE(Transport(skip).RoundTrip(req));
}

TEST(Transport, TLSHandshakeTimeout) {
  hs::ServerOptions o = tlsServer();
  // The server accepts but never takes part in the handshake.
  o.silent = true;
  Server srv(o);
  ASSERT_TRUE(srv.Start());
  TransportOptions opts = trusting();
  opts.tlsHandshakeTimeout = kShort;
  Transport t(opts);
  Request req;
  req.url = srv.URL() + "/";
  auto start = std::chrono::steady_clock::now();
  auto r = t.RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTLSHandshakeTimeout())) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "Get \"" + req.url + "\": TLS handshake timeout");
  // The bound on wall time shows the configured handshake time-out fired, not some longer default.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Transport, ResponseHeaderTimeout) {
  runtime::Done release;
  Server srv(tlsServer([&](const hs::Request& r, hs::Response&) {
    // Only /slow is held, so /quick below is served at once.
    if (r.target == "/slow") release.Wait();
  }));
  CloseOnExit freeHandler{release};
  ASSERT_TRUE(srv.Start());
  TransportOptions opts = trusting();
  opts.responseHeaderTimeout = kShort;
  Transport t(opts);
  // Both a bodiless GET and a POST with a body must time out while waiting for the answer's head.
  for (std::string body : {"", "payload"}) {
    Request req;
    req.method = body.empty() ? "GET" : "POST";
    req.url = srv.URL() + "/slow";
    req.body = body;
    auto r = t.RoundTrip(req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrResponseHeaderTimeout())) << r.error().Text();
  }
  // Lets the held handlers finish so the server can answer /quick.
  release.Close();
  // A prompt answer is not affected.
  Request quick;
  quick.url = srv.URL() + "/quick";
  EXPECT_TRUE(t.RoundTrip(quick));
}

// Every deadline of an exchange is on the injected clock: a test moves it
// past the default 30 s header time-out without waiting for it.
TEST(Transport, DeadlinesFollowTheInjectedClock) {
  runtime::FakeClock clock;
  runtime::ScopedClock scoped(clock);
  runtime::Done release;
  Server srv(tlsServer([&](const hs::Request&, hs::Response&) {
    // The handler moves the fake clock 30 s forward and then holds the answer; the waiting
    // transport, which looks at a fake clock in short real slices, sees its deadline pass without
    // real waiting.
    clock.Advance(std::chrono::seconds(30));
    release.Wait();
  }));
  CloseOnExit freeHandler{release};
  ASSERT_TRUE(srv.Start());
  Transport t(trusting());
  Request req;
  req.url = srv.URL() + "/held";
  auto r = t.RoundTrip(req);
  // Released only after RoundTrip returned, so the answer never came before the time-out.
  release.Close();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrResponseHeaderTimeout())) << r.error().Text();
}

TEST(Transport, DialTimeout) {
  // A listener whose backlog is full: the kernel drops further SYNs, so a
  // connect hangs until the dial gives up.
  auto l = testing::socks5::ListenLoopback();
  ASSERT_TRUE(l);
  // Shrinks the backlog to the smallest size; each filler below takes a slot, and the loop stops
  // at the first dial that no longer connects within 50 ms.
  listen(l->fd, 0);
  std::vector<Conn> fillers;
  std::string addr = "127.0.0.1:" + std::to_string(l->port);
  for (int i = 0; i < 8; ++i) {
    auto c = proxy::DialTCP(Context{}.WithTimeout(std::chrono::milliseconds(50)), "tcp", addr, {});
    if (!c) break;
    fillers.push_back(std::move(*c));
  }
  auto probe =
      proxy::DialTCP(Context{}.WithTimeout(std::chrono::milliseconds(50)), "tcp", addr, {});
  // A probe that still connects means this kernel never leaves a connect hanging, so the time-out
  // cannot be provoked here.
  if (probe) {
    close(l->fd);
    GTEST_SKIP() << "this kernel accepts past a full backlog";
  }
  TransportOptions opts;
  opts.dialTimeout = kShort;
  Transport t(opts);
  Request req;
  req.url = "http://" + addr + "/";
  auto r = t.RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(proxy::ErrTimeout())) << r.error().Text();
  // The error wraps DialTCP's text, which names the network and address it dialled.
  EXPECT_EQ(r.error().Text(), "Get \"" + req.url + "\": dial tcp " + addr + ": i/o timeout");
  close(l->fd);
}

TEST(Transport, CancelFromAnotherThread) {
  runtime::Done cancel;
  runtime::Done release;
  // The server fires the caller's cancel once the request arrived, standing
  // in for another thread of the caller, then keeps the answer back.
  Server srv(tlsServer([&](const hs::Request&, hs::Response&) {
    // Closing the signal here means the request has already reached the server when the cancel
    // fires.
    cancel.Close();
    release.Wait();
  }));
  CloseOnExit freeHandler{release};
  ASSERT_TRUE(srv.Start());
  Transport t(trusting());
  Request req;
  req.url = srv.URL() + "/hold";
  req.ctx.cancel = cancel;
  auto r = t.RoundTrip(req);
  release.Close();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRequestCanceled())) << r.error().Text();

  // Fired before the request starts: nothing is sent.
  auto again = t.RoundTrip(req);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrRequestCanceled()));
  srv.Stop();
  // Only the first request reached the server; the second failed before anything was sent.
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST(Transport, ClientTimeoutCancels) {
  runtime::Done release;
  Server srv(tlsServer([&](const hs::Request&, hs::Response&) { release.Wait(); }));
  CloseOnExit freeHandler{release};
  ASSERT_TRUE(srv.Start());
  auto t = std::make_shared<Transport>(trusting());
  // The client's overall time-out is kShort while the transport has no header time-out of its own,
  // so the expected error can only come from the client.
  Client c(t, kShort);
  auto r = c.Get(srv.URL() + "/hold");
  release.Close();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClientTimeout())) << r.error().Text();
}

TEST(Transport, IdleConnectionsExpire) {
  runtime::FakeClock clock;
  runtime::ScopedClock scoped(clock);
  Server srv(tlsServer());
  ASSERT_TRUE(srv.Start());
  TransportOptions opts = trusting();
  opts.idleConnTimeout = std::chrono::seconds(180);
  Transport t(opts);
  Request req;
  req.url = srv.URL() + "/";
  ASSERT_TRUE(t.RoundTrip(req));
  // 179 s idle is under the 180 s limit, so the kept connection is reused.
  clock.Advance(std::chrono::seconds(179));
  ASSERT_TRUE(t.RoundTrip(req));
  // From the last use this is 181 s idle, past the limit, so a new connection is opened.
  clock.Advance(std::chrono::seconds(181));
  ASSERT_TRUE(t.RoundTrip(req));
  // Drops the kept connection at once, so the fourth request must dial again.
  t.CloseIdleConnections();
  ASSERT_TRUE(t.RoundTrip(req));
  srv.Stop();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].conn, reqs[0].conn);
  EXPECT_NE(reqs[2].conn, reqs[1].conn);
  EXPECT_NE(reqs[3].conn, reqs[2].conn);
}

TEST(Transport, EveryConnectionGoesThroughTheDialFunction) {
  Server srv(tlsServer());
  ASSERT_TRUE(srv.Start());
  Proxy web;
  ASSERT_TRUE(web.Start());
  std::vector<std::string> dialed;
  TransportOptions opts = trusting();
  opts.dial = [&](const Context& ctx, std::string_view network, std::string_view address) {
    dialed.push_back(std::string(network) + " " + std::string(address));
    // Every dial gets a deadline from the transport, never an unbounded context.
    EXPECT_TRUE(ctx.deadline.has_value());
    return proxy::DialTCP(ctx, network, address, {});
  };
  std::string viaProxy;
  opts.proxy = [&](const proxy::URL& target) -> runtime::Result<std::optional<proxy::URL>> {
    // Returning no URL means a direct connection for this target.
    if (target.path != "/proxied") return std::nullopt;
    return std::optional<proxy::URL>(*proxy::ParseURL("http://" + web.Addr()));
  };
  Transport t(opts);
  Request direct;
  direct.url = "https://localhost:" + std::to_string(srv.Port()) + "/direct";
  ASSERT_TRUE(t.RoundTrip(direct));
  Request proxied;
  proxied.url = srv.URL() + "/proxied";
  auto r = t.RoundTrip(proxied);
  ASSERT_TRUE(r) << r.error().Text();
  // The direct request dials the origin by its name; the proxied one dials only the proxy and
  // never the origin.
  EXPECT_EQ(dialed, (std::vector<std::string>{"tcp localhost:" + std::to_string(srv.Port()),
                                              "tcp " + web.Addr()}));
}

TEST(Transport, HTTPProxyGetsBasicAuthentication) {
  const auto& f = TLSFixture::Get();
  (void)f;
  Server https(tlsServer());
  Server http(plainServer());
  ASSERT_TRUE(https.Start());
  ASSERT_TRUE(http.Start());
  Proxy web(ProxyOptions{.user = "agent", .password = "p@ss word"});
  ASSERT_TRUE(web.Start());
  // The password is percent-encoded in the URL; the proxy must receive it decoded as "p@ss word".
  auto via = proxy::ParseURL("http://agent:p%40ss%20word@" + web.Addr());
  ASSERT_TRUE(via);
  TransportOptions opts = trusting();
  opts.proxy = [&](const proxy::URL&) { return runtime::Result<std::optional<proxy::URL>>(*via); };
  Transport t(opts);
  for (const auto& url : {https.URL() + "/tunnel", http.URL() + "/plain"}) {
    Request req;
    req.url = url;
    auto r = t.RoundTrip(req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "ok");
  }
  web.Stop();
  auto seen = web.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // HTTPS goes through a CONNECT tunnel to the origin's host and port, while plain HTTP is sent to
  // the proxy as a GET of the full URL.
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, https.Addr());
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, http.URL() + "/plain");
  for (const auto& s : seen) {
    EXPECT_EQ(s.authorization, BasicAuth("agent", "p@ss word"));
    EXPECT_TRUE(s.authorized);
  }
  // The origin never sees the proxy's credentials.
  http.Stop();
  EXPECT_EQ(http.Requests().at(0).Header("Proxy-Authorization"), "");
}

TEST(Transport, NeverReadsTheEnvironmentItself) {
  Server srv(plainServer());
  ASSERT_TRUE(srv.Start());
  Proxy web;
  ASSERT_TRUE(web.Start());
  Proxy envProxy;
  ASSERT_TRUE(envProxy.Start());
  // The variables are set for this test only, and each would send traffic to envProxy if it were
  // read.
  testing::socks5::ScopedEnv env(testing::socks5::ScopedEnv::NoProxyVars({
      {"http_proxy", "http://" + envProxy.Addr()},
      {"HTTPS_PROXY", "http://" + envProxy.Addr()},
      {"ALL_PROXY", "http://" + envProxy.Addr()},
      {"NO_PROXY", "*"},
  }));
  Request req;
  req.url = srv.URL() + "/";
  // No proxy configured: direct, whatever the variables say.
  ASSERT_TRUE(Transport().RoundTrip(req));
  // A configured proxy: used, whatever NO_PROXY says.
  TransportOptions opts;
  opts.proxy = [&](const proxy::URL&) {
    return runtime::Result<std::optional<proxy::URL>>(*proxy::ParseURL("http://" + web.Addr()));
  };
  ASSERT_TRUE(Transport(opts).RoundTrip(req));
  web.Stop();
  envProxy.Stop();
  EXPECT_EQ(web.Requests().size(), 1u);
  EXPECT_TRUE(envProxy.Requests().empty());
}

TEST(Transport, Socks5ProxyChosenPerRequest) {
  Server srv(tlsServer());
  ASSERT_TRUE(srv.Start());
  // The SOCKS5 proxy forwards every connection to the test server, so api.test never needs to
  // resolve.
  testing::socks5::Proxy socks(testing::socks5::Options{.forwardTo = srv.Addr()});
  ASSERT_TRUE(socks.Start());
  TransportOptions opts = trusting();
  opts.proxy = [&](const proxy::URL&) {
    return runtime::Result<std::optional<proxy::URL>>(*proxy::ParseURL("socks5://" + socks.Addr()));
  };
  Transport t(opts);
  Request req;
  req.url = "https://api.test:" + std::to_string(srv.Port()) + "/x";
  auto r = t.RoundTrip(req);
  ASSERT_TRUE(r) << r.error().Text();
  socks.Stop();
  ASSERT_EQ(socks.Requests().size(), 1u);
  // The name goes to the proxy; nothing here resolved it.
  EXPECT_EQ(socks.Requests()[0].addrType, 3);
  EXPECT_EQ(socks.Requests()[0].host, "api.test");
}

TEST(Transport, ServesManyThreadsAtOnce) {
  Server srv(tlsServer([](const hs::Request& r, hs::Response& resp) { resp.body = r.target; }));
  ASSERT_TRUE(srv.Start());
  Transport t(trusting());
  std::atomic<int> good{0};
  std::vector<runtime::Task> tasks;
  // Four threads of five requests each make 20 in all; each counts as good only if the body echoes
  // its own target.
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(runtime::Go("http-client", [&, i] {
      for (int j = 0; j < 5; ++j) {
        Request req;
        req.url = srv.URL() + "/t" + std::to_string(i) + "/" + std::to_string(j);
        auto r = t.RoundTrip(req);
        if (r && r->body == "/t" + std::to_string(i) + "/" + std::to_string(j)) ++good;
      }
    }));
  }
  for (auto& task : tasks) task.Join();
  EXPECT_EQ(good.load(), 20);
  srv.Stop();
  // Connections were kept and reused, not one per request.
  EXPECT_LE(srv.Accepted(), 8u);
}

TEST(Transport, BadRequests) {
  Transport t;
  struct Case {
    std::string url, text;
  } cases[] = {
      {"ftp://h/x", R"(Get "ftp://h/x": unsupported protocol scheme "ftp")"},
      {"http:///x", R"(Get "http:///x": no Host in request URL)"},
      {"http://u:secret@h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = c.url;
    auto r = t.RoundTrip(req);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

}  // namespace
}  // namespace qm::xnet
