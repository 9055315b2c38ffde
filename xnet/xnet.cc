#include "xnet/xnet.h"

#include <cstdlib>
#include <mutex>

#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/fault.h"
#include "xnet/addr/hostport.h"
#include "xnet/envproxy.h"
#include "xnet/roots.h"

namespace qm::xnet {

namespace {

struct rootState {
  std::mutex mu;
  bool loaded = false;
  std::shared_ptr<const RootPool> pool;
  std::optional<std::string> bundle;  // replaces the built-in one (tests)
};

rootState& roots() {
  static rootState s;
  return s;
}

DialFunc dialFuncOf(std::shared_ptr<Dialer> d) {
  return
      [d = std::move(d)](const Context& ctx, std::string_view network, std::string_view address) {
        return d->DialContext(ctx, network, address);
      };
}

}  // namespace

runtime::Result<Conn> Dial(const Context* ctx, std::string_view network, std::string_view address,
                           Duration dialTimeout, Duration rwTimeout) {
  Context bounded = ctx ? *ctx : Context{};
  if (dialTimeout > Duration::zero()) bounded = bounded.WithTimeout(dialTimeout);
  Duration keepAlive =
      dialTimeout > Duration::zero() ? dialTimeout * 3 / 4 : std::chrono::seconds(15);
  auto conn = proxy::DialTCP(bounded, network, address, keepAlive);
  if (!conn) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", ctx != nullptr, network, address,
                dialTimeout, rwTimeout, conn.error());
  }
  return conn;
}

runtime::Result<Conn> timeoutCapableDialer::DialContext(const Context& ctx,
                                                        std::string_view network,
                                                        std::string_view address) {
  bool hasCtx = ctx.deadline.has_value() || ctx.cancel.has_value();
  return xnet::Dial(hasCtx ? &ctx : nullptr, network, address, dialTimeout_, rwTimeout());
}

void logTransport::CancelRequest(const Request& req, const std::function<void()>& abort) {
  auto u = proxy::ParseURL(req.url);
  std::string uri = u ? u->RequestURI() : req.url;
  log::Warnf("Cancelling request with uri %q", uri);
  auto start = runtime::GetClock().Steady();
  abort();
  log::Warnf("Request with uri %q successfully cancelled after %v", uri,
             runtime::GetClock().Steady() - start);
}

runtime::Status NetSetup(const NetOptions& opts) {
  const std::string& proxyURI = opts.proxyURI;
  const Timeouts& t = opts.timeouts;
  TransportOptions to;
  to.dialTimeout = t.dial;
  to.tlsHandshakeTimeout = t.tlsHandshake;
  to.responseHeaderTimeout = t.responseHeader;
  to.idleConnTimeout = t.idleConn;
  to.insecureSkipVerify = opts.skipCerts;
  to.systemRootsFile = opts.systemRootsFile;
  // OpenSSL's own variable names the system's roots when it is set, as for
  // any other program on the host.
  if (const char* f = std::getenv("SSL_CERT_FILE");
      to.systemRootsFile.empty() && f != nullptr && *f != 0) {
    to.systemRootsFile = f;
  }
  to.dial = [dial = t.dial](const Context& ctx, std::string_view network,
                            std::string_view address) {
    return Dial(&ctx, network, address, dial, kRWTimeout);
  };

  auto direct = std::make_shared<timeoutCapableDialer>(t.dial);
  proxy::SetDirectDialer(direct);

  if (proxyURI == "auto") {
    auto fromEnv = proxy::FromEnvironment();
    if (fromEnv == direct) {
      to.proxy = [env = EnvProxyConfig::FromEnvironment()](const proxy::URL& target) {
        return env.ProxyFor(target);
      };
    } else {
      to.dial = dialFuncOf(fromEnv);
    }
  } else if (!proxyURI.empty()) {
    auto u = proxy::ParseURL(proxyURI);
    if (!u) return runtime::Fail(u.error());
    if (u->scheme == "http" || u->scheme == "https") {
      // As the SOCKS dialer refuses it: a port past 65535 would wrap.
      if (auto port = u->Port(); !port.empty() && !addr::CheckPort(port)) {
        return runtime::Fail("proxy: invalid port in " + u->host);
      }
      to.proxy = [via = *u](const proxy::URL&) {
        return runtime::Result<std::optional<proxy::URL>>(via);
      };
    } else if (u->scheme == "socks" || u->scheme == "socks5") {
      auto d = proxy::FromURL(&*u, direct);
      if (!d) return runtime::Fail(d.error());
      to.dial = dialFuncOf(*d);
    } else {
      return runtime::Fail("unknown scheme " + u->scheme);
    }
  }

  SetDefaultTransport(std::make_shared<logTransport>(std::move(to)));
  if (opts.overrideOsCerts) loadCaRootCerts();
  SetDefaultClient(std::make_shared<Client>(nullptr, t.client));
  return {};
}

void loadCaRootCerts() {
  auto& st = roots();
  std::shared_ptr<const RootPool> pool;
  {
    std::lock_guard lock(st.mu);
    if (!st.loaded) {
      auto parsed = RootPool::FromPEM(st.bundle ? *st.bundle : BuiltinRootsPEM());
      if (parsed) st.pool = *parsed;
      st.loaded = true;
    }
    pool = st.pool;
  }
  if (!pool) runtime::Panic("invalid PEM");
  auto t = std::dynamic_pointer_cast<logTransport>(DefaultTransport());
  if (!t) runtime::Panic("loadCaRootCerts: the default transport is not the one NetSetup made");
  t->SetRoots(pool);
}

void SetCaRootBundleForTest(std::string pem) {
  auto& st = roots();
  std::lock_guard lock(st.mu);
  st.bundle = std::move(pem);
  st.loaded = false;
  st.pool.reset();
}

}  // namespace qm::xnet
