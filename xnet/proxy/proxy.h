// Dialers that reach hosts directly, through a SOCKS5 proxy, or either way
// by host; and the choice of one from a proxy URL or the environment.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "xnet/addr/ip.h"
#include "xnet/proxy/conn.h"
#include "xnet/proxy/url.h"

namespace qm::xnet::proxy {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Dials with no bounds but the dialer's own.
  runtime::Result<Conn> Dial(std::string_view network, std::string_view address) {
    return DialContext(Context{}, network, address);
  }
  virtual runtime::Result<Conn> DialContext(const Context& ctx, std::string_view network,
                                            std::string_view address) = 0;
};

// The dialer that reaches hosts without a proxy: at first a plain TCP dialer
// with no time-out; the HTTP set-up replaces it with its time-out dialer.
std::shared_ptr<Dialer> directDialer();
void SetDirectDialer(std::shared_ptr<Dialer> d);

// A SOCKS5 dialer for a "socks" or "socks5" URL, reaching the proxy through
// `forward`. A missing port is 1080.
runtime::Result<std::shared_ptr<Dialer>> FromURL(const URL* u, std::shared_ptr<Dialer> forward);

// The dialer that SOCKS_SERVER, ALL_PROXY or all_proxy names (the first that
// gives one), behind a bypass list from NO_PROXY or no_proxy when set; the
// direct dialer itself when none gives one.
std::shared_ptr<Dialer> FromEnvironment();

// Sends listed networks, addresses, zones and hosts to `bypass`, every
// other host to `def`.
class PerHost final : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass);

  runtime::Result<Conn> DialContext(const Context& ctx, std::string_view network,
                                    std::string_view address) override;

  // Comma-separated entries: "10.0.0.0/8", "192.168.1.5", "*.corp.lan",
  // "db.lan". White space around entries is ignored.
  void AddFromString(std::string_view text);
  void AddNetwork(const addr::IPNet& net) { bypassNetworks_.push_back(net); }
  void AddIP(const addr::IP& ip) { bypassIPs_.push_back(ip); }
  // "example.com" and ".example.com" both cover example.com and every name
  // below it.
  void AddZone(std::string_view zone);
  void AddHost(std::string_view host);

  // The dialer that takes `host` (no port).
  Dialer& dialerForRequest(std::string_view host) const;

 private:
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<addr::IPNet> bypassNetworks_;
  std::vector<addr::IP> bypassIPs_;
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

}  // namespace qm::xnet::proxy
