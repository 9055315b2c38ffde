// The process-wide HTTP set-up: the transport every cloud request travels
// through, its time-outs, its proxy and its trusted roots; and the dialer
// with a time-out that every connection starts from.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/duration.h"
#include "runtime/error.h"
#include "xnet/http.h"
#include "xnet/proxy/proxy.h"

namespace qm::xnet {

using Dialer = proxy::Dialer;

// The fixed time-outs; tests shorten them.
struct Timeouts {
  Duration dial = std::chrono::seconds(30);
  Duration tlsHandshake = std::chrono::seconds(15);
  Duration responseHeader = std::chrono::seconds(30);
  Duration idleConn = std::chrono::seconds(180);
  // Of the process-wide default client, over a whole request.
  Duration client = std::chrono::seconds(60);
};

// The read/write time-out of dialled connections: none.
inline constexpr Duration kRWTimeout{0};

// Dials with `dialTimeout`, a TCP keep-alive period of three quarters of
// it, one address after another; with `ctx`'s deadline and signal when
// given. A failure writes a DEBUG line and is returned.
runtime::Result<Conn> Dial(const Context* ctx, std::string_view network, std::string_view address,
                           Duration dialTimeout, Duration rwTimeout);

// `Dial` with a fixed dial time-out and the package's read/write time-out.
class timeoutCapableDialer final : public Dialer {
 public:
  explicit timeoutCapableDialer(Duration dialTimeout) : dialTimeout_(dialTimeout) {}
  runtime::Result<Conn> DialContext(const Context& ctx, std::string_view network,
                                    std::string_view address) override;
  Duration dialTimeout() const { return dialTimeout_; }
  Duration rwTimeout() const { return kRWTimeout; }

 private:
  Duration dialTimeout_;
};

// The transport NetSetup installs: a Transport whose cancel operation
// writes a WARN line before and after it cancels.
class logTransport final : public Transport {
 public:
  using Transport::Transport;

 protected:
  void CancelRequest(const Request& req, const std::function<void()>& abort) override;
};

// What the process-wide transport is built from: the options "proxy-uri",
// "override-os-certs" and "skip-certs", and what tests change.
struct NetOptions {
  // "" (direct), "auto" (the environment's proxy) or a proxy URL.
  std::string proxyURI{};
  // The built-in root bundle replaces the system's roots.
  bool overrideOsCerts = false;
  // Server certificates are not checked.
  bool skipCerts = false;
  Timeouts timeouts{};
  // The system's roots as a file, when not the library's default (tests).
  // Empty: $SSL_CERT_FILE when set, else the library's default.
  std::string systemRootsFile{};
};
// Builds the process-wide transport, makes it the default transport and
// installs the default client with the overall time-out:
// `NetSetup({.proxyURI = uri, .overrideOsCerts = true})`. Errors: a proxy
// URL that does not parse, "unknown scheme " and the scheme, or the SOCKS5
// URL's error.
runtime::Status NetSetup(const NetOptions& opts);

// Trusts the built-in root bundle (parsed once) in place of the system's
// roots on the default transport, which must be the logTransport made by
// NetSetup. A bundle with no parsable certificate is the fault "invalid PEM".
void loadCaRootCerts();

// Replaces the built-in bundle text for later loads (tests).
void SetCaRootBundleForTest(std::string pem);

}  // namespace qm::xnet
