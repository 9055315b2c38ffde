#include "xnet/xnet.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/done.h"
#include "runtime/fault.h"
#include "testing/httpserver/httpserver.h"
#include "testing/socks5/env.h"
#include "testing/socks5/loopback.h"
#include "testing/socks5/socks5.h"
#include "xnet/fixture_test.h"

namespace qm::xnet {
namespace {

namespace hs = testing::httpserver;
using testing::socks5::ScopedEnv;

// Lines written while it lives, at the level given.
class LogCapture {
 public:
  explicit LogCapture(log::LogLevel level)
      : mem_(std::make_shared<log::MemoryWriter>()), scope_(mem_), prevLevel_(log::GetLevel()) {
    log::SetLevel(level);
  }
  ~LogCapture() { log::SetLevel(prevLevel_); }
  std::vector<std::string> Lines() const { return mem_->Lines(); }
  // The lines' texts after their date, time and level prefix.
  std::vector<std::string> Texts(std::string_view level) const {
    std::vector<std::string> out;
    std::string tag = "[" + std::string(level) + "] ";
    for (const auto& l : Lines()) {
      auto at = l.find(tag);
      if (at == std::string::npos) continue;
      std::string rest = l.substr(at + tag.size());
      if (rest.starts_with("pid[")) rest = rest.substr(rest.find("] ") + 2);
      out.push_back(rest);
    }
    return out;
  }

 private:
  std::shared_ptr<log::MemoryWriter> mem_;
  log::ScopedOutput scope_;
  log::LogLevel prevLevel_;
};

// The test CA as the built-in bundle, for one test.
class TestBundle {
 public:
  explicit TestBundle(const std::string& pem) { SetCaRootBundleForTest(pem); }
  ~TestBundle() { SetCaRootBundleForTest(std::string(BuiltinRootsPEM())); }
};

std::string closedPort() {
  auto l = testing::socks5::ListenLoopback();
  EXPECT_TRUE(l);
  close(l->fd);
  return "127.0.0.1:" + std::to_string(l->port);
}

TEST(NetSetup, RefusesBadProxiesWithoutShowingPasswords) {
  struct Case {
    std::string uri, text;
  } cases[] = {
      {"ftp://agent:s3cret@proxy.lan", "unknown scheme ftp"},
      {"localhost:1080", "unknown scheme localhost"},
      {"http://agent:s3cret@proxy.lan:bad",
       R"(parse "http://proxy.lan:bad": invalid port ":bad" after host)"},
      {"socks5://agent:s3cret@proxy.lan:0", "proxy: invalid port in proxy.lan:0"},
      {"socks5://agent:s3cret@fe80::1", "proxy: invalid Host fe80::1"},
      {"socks5:agent:s3cret", "proxy: invalid URL"},
  };
  for (const auto& c : cases) {
    auto st = NetSetup({.proxyURI = c.uri});
    ASSERT_FALSE(st) << c.uri;
    EXPECT_EQ(st.error().Text(), c.text);
  }
}

TEST(NetSetup, InstallsTheDefaults) {
  ASSERT_TRUE(NetSetup({}));
  EXPECT_EQ(DefaultClient()->Timeout(), std::chrono::seconds(60));
  EXPECT_EQ(DefaultClient()->GetTransport(), DefaultTransport());
  auto t = std::dynamic_pointer_cast<logTransport>(DefaultTransport());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Options().dialTimeout, std::chrono::seconds(30));
  EXPECT_EQ(t->Options().tlsHandshakeTimeout, std::chrono::seconds(15));
  EXPECT_EQ(t->Options().responseHeaderTimeout, std::chrono::seconds(30));
  EXPECT_EQ(t->Options().idleConnTimeout, std::chrono::seconds(180));
  EXPECT_FALSE(t->InsecureSkipVerify());
  EXPECT_EQ(t->Roots(), nullptr);
  auto* d = dynamic_cast<timeoutCapableDialer*>(proxy::directDialer().get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->dialTimeout(), std::chrono::seconds(30));
  EXPECT_EQ(d->rwTimeout(), Duration::zero());

  ASSERT_TRUE(NetSetup({.overrideOsCerts = true, .skipCerts = true}));
  t = std::dynamic_pointer_cast<logTransport>(DefaultTransport());
  EXPECT_TRUE(t->InsecureSkipVerify());
  ASSERT_NE(t->Roots(), nullptr);
  EXPECT_GT(t->Roots()->Size(), 100u);
}

TEST(NetSetup, BuiltinRootsReplaceTheSystems) {
  const auto& f = TLSFixture::Get();
  hs::Server srv(tlsServer());
  ASSERT_TRUE(srv.Start());
  struct Case {
    bool overrideOs, skip, ok;
  } cases[] = {{false, false, true}, {true, false, false}, {true, true, true}};
  for (const auto& c : cases) {
    // The "system" trusts the test CA; the built-in bundle does not.
    ASSERT_TRUE(NetSetup(
        {.overrideOsCerts = c.overrideOs, .skipCerts = c.skip, .systemRootsFile = f.caFile}));
    auto r = DefaultClient()->Get(srv.URL() + "/");
    EXPECT_EQ(r.has_value(), c.ok) << c.overrideOs << c.skip << (r ? "" : r.error().Text());
  }
  // With the test CA as the bundle, the override trusts it.
  TestBundle bundle(f.ca.CertPEM());
  ASSERT_TRUE(NetSetup({.overrideOsCerts = true}));
  EXPECT_TRUE(DefaultClient()->Get(srv.URL() + "/"));
}

TEST(NetSetup, SslCertFileNamesTheSystemsRoots) {
  const auto& f = TLSFixture::Get();
  hs::Server srv(tlsServer());
  ASSERT_TRUE(srv.Start());
  struct Case {
    std::optional<std::string> env;
    std::string file;  // NetOptions' own choice
    bool ok;
  } cases[] = {{f.caFile, "", true},
               {f.otherCAFile, "", false},
               {f.otherCAFile, f.caFile, true},
               {f.caFile, f.otherCAFile, false},
               {"", "", false}};
  for (const auto& c : cases) {
    ScopedEnv env({{"SSL_CERT_FILE", c.env}});
    ASSERT_TRUE(NetSetup({.systemRootsFile = c.file}));
    auto r = DefaultClient()->Get(srv.URL() + "/");
    EXPECT_EQ(r.has_value(), c.ok) << c.env.value_or("-") << " " << c.file;
  }
  ASSERT_TRUE(NetSetup({}));
}

TEST(NetSetup, BundleWithoutCertificatesIsAFault) {
  TestBundle bundle("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  try {
    (void)NetSetup({.overrideOsCerts = true});
    FAIL() << "no fault";
  } catch (const runtime::Fault& f) {
    EXPECT_EQ(f.Message(), "invalid PEM");
  }
}

TEST(NetSetup, RootsNeedTheTransportItMade) {
  ASSERT_TRUE(NetSetup({}));
  auto kept = DefaultTransport();
  SetDefaultTransport(std::make_shared<Transport>());
  EXPECT_THROW(loadCaRootCerts(), runtime::Fault);
  SetDefaultTransport(kept);
  loadCaRootCerts();
  EXPECT_NE(kept->Roots(), nullptr);
}

TEST(NetSetup, HTTPProxyFromTheURI) {
  TestBundle bundle(TLSFixture::Get().ca.CertPEM());
  hs::Server srv(tlsServer());
  ASSERT_TRUE(srv.Start());
  hs::Proxy web(hs::ProxyOptions{.user = "agent", .password = "pw"});
  ASSERT_TRUE(web.Start());
  ASSERT_TRUE(NetSetup({.proxyURI = "http://agent:pw@" + web.Addr(), .overrideOsCerts = true}));
  auto r = DefaultClient()->Get(srv.URL() + "/v1");
  ASSERT_TRUE(r) << r.error().Text();
  web.Stop();
  ASSERT_EQ(web.Requests().size(), 1u);
  EXPECT_EQ(web.Requests()[0].method, "CONNECT");
  EXPECT_EQ(web.Requests()[0].authorization, hs::BasicAuth("agent", "pw"));
}

TEST(NetSetup, Socks5FromTheURI) {
  TestBundle bundle(TLSFixture::Get().ca.CertPEM());
  hs::Server srv(tlsServer());
  ASSERT_TRUE(srv.Start());
  testing::socks5::Proxy socks(testing::socks5::Options{.user = "agent", .password = "pw"});
  ASSERT_TRUE(socks.Start());
  ASSERT_TRUE(NetSetup({.proxyURI = "socks5://agent:pw@" + socks.Addr(), .overrideOsCerts = true}));
  auto r = DefaultClient()->Get(srv.URL() + "/v1");
  ASSERT_TRUE(r) << r.error().Text();
  socks.Stop();
  ASSERT_EQ(socks.Requests().size(), 1u);
  EXPECT_TRUE(socks.Requests()[0].authenticated);
  EXPECT_EQ(socks.Requests()[0].host, "127.0.0.1");
  EXPECT_EQ(socks.Requests()[0].port, srv.Port());
}

TEST(NetSetup, SilentSocksProxyCannotHoldARequest) {
  testing::socks5::Proxy socks([](testing::socks5::Session& s) { s.WaitStop(); });
  ASSERT_TRUE(socks.Start());
  NetOptions opts{.proxyURI = "socks5://" + socks.Addr()};
  opts.timeouts.dial = kShort;
  ASSERT_TRUE(NetSetup(opts));
  auto start = std::chrono::steady_clock::now();
  auto r = DefaultClient()->Get("https://api.test/v1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("proxy: failed to read greeting from SOCKS5 proxy at " +
                                  socks.Addr() + ": i/o timeout"),
            std::string::npos)
      << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(NetSetup, AutoTakesTheEnvironment) {
  TestBundle bundle(TLSFixture::Get().ca.CertPEM());
  hs::Server srv(tlsServer());
  ASSERT_TRUE(srv.Start());
  std::string apiURL = "https://api.test:" + std::to_string(srv.Port()) + "/v1";

  // No SOCKS variable: the HTTP proxy variables, per request.
  hs::Proxy web(hs::ProxyOptions{.route = [&](const std::string&) { return srv.Addr(); }});
  ASSERT_TRUE(web.Start());
  {
    ScopedEnv env(ScopedEnv::NoProxyVars({{"HTTPS_PROXY", "http://" + web.Addr()}}));
    ASSERT_TRUE(NetSetup({.proxyURI = "auto", .overrideOsCerts = true}));
  }
  auto r = DefaultClient()->Get(apiURL);
  ASSERT_TRUE(r) << r.error().Text();
  web.Stop();
  ASSERT_EQ(web.Requests().size(), 1u);
  EXPECT_EQ(web.Requests()[0].target, "api.test:" + std::to_string(srv.Port()));

  // A SOCKS variable: every connection through it, but for bypassed hosts.
  testing::socks5::Proxy socks(testing::socks5::Options{.forwardTo = srv.Addr()});
  ASSERT_TRUE(socks.Start());
  {
    ScopedEnv env(ScopedEnv::NoProxyVars({{"ALL_PROXY", socks.Addr()}, {"no_proxy", "127.0.0.1"}}));
    ASSERT_TRUE(NetSetup({.proxyURI = "auto", .overrideOsCerts = true}));
  }
  ASSERT_TRUE(DefaultClient()->Get(apiURL));
  ASSERT_TRUE(DefaultClient()->Get(srv.URL() + "/direct"));
  socks.Stop();
  ASSERT_EQ(socks.Requests().size(), 1u);
  EXPECT_EQ(socks.Requests()[0].host, "api.test");
}

TEST(NetSetup, ClientTimeoutLogsTheCancel) {
  runtime::FakeClock clock;
  runtime::ScopedClock scoped(clock);
  runtime::Done release;
  // The client's time-out passes on the fake clock while the answer is held.
  hs::Server srv(tlsServer([&](const hs::Request&, hs::Response&) {
    clock.Advance(kShort);
    release.Wait();
  }));
  CloseOnExit freeHandler{release};
  ASSERT_TRUE(srv.Start());
  TestBundle bundle(TLSFixture::Get().ca.CertPEM());
  NetOptions opts{.overrideOsCerts = true};
  opts.timeouts.client = kShort;
  ASSERT_TRUE(NetSetup(opts));
  LogCapture logs(log::kInfo);
  auto r = DefaultClient()->Get(srv.URL() + "/v1/hold?x=1");
  release.Close();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClientTimeout()));
  EXPECT_EQ(logs.Texts("WARN"),
            (std::vector<std::string>{
                R"(Cancelling request with uri "/v1/hold?x=1")",
                R"(Request with uri "/v1/hold?x=1" successfully cancelled after 0s)"}));
}

TEST(Dial, LogsFailuresAtDebug) {
  std::string addr = closedPort();
  LogCapture logs(log::kDebug);
  auto r = Dial(nullptr, "tcp", addr, std::chrono::seconds(30), kRWTimeout);
  ASSERT_FALSE(r);
  Context ctx;
  auto r2 = timeoutCapableDialer(std::chrono::milliseconds(1500))
                .DialContext(ctx.WithTimeout(std::chrono::seconds(5)), "tcp", addr);
  ASSERT_FALSE(r2);
  std::string refused = "dial tcp " + addr + ": connect: connection refused";
  EXPECT_EQ(r.error().Text(), refused);
  EXPECT_EQ(
      logs.Texts("DEBUG"),
      (std::vector<std::string>{"Dial(false, tcp, " + addr + ", 30s, 0s) failed: " + refused,
                                "Dial(true, tcp, " + addr + ", 1.5s, 0s) failed: " + refused}));
}

TEST(Dial, KeepAliveIsThreeQuartersOfTheTimeout) {
  auto l = testing::socks5::ListenLoopback();
  ASSERT_TRUE(l);
  auto c = Dial(nullptr, "tcp", "127.0.0.1:" + std::to_string(l->port), std::chrono::seconds(30),
                kRWTimeout);
  ASSERT_TRUE(c) << c.error().Text();
  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  getsockopt(c->Fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  len = sizeof idle;
  getsockopt(c->Fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 23);  // 22.5 s, in whole seconds
  close(l->fd);
}

}  // namespace
}  // namespace qm::xnet
