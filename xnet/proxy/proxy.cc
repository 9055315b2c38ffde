#include "xnet/proxy/proxy.h"

#include <cstdlib>
#include <mutex>

#include "runtime/strings.h"
#include "xnet/addr/hostport.h"
#include "xnet/proxy/socks5.h"

namespace qm::xnet::proxy {

namespace {

// A plain TCP dialer bounded only by its caller's context.
class plainDialer final : public Dialer {
 public:
  runtime::Result<Conn> DialContext(const Context& ctx, std::string_view network,
                                    std::string_view address) override {
    return DialTCP(ctx, network, address, std::chrono::seconds(15));
  }
};

std::mutex& directMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Dialer>& directSlot() {
  static std::shared_ptr<Dialer> d = std::make_shared<plainDialer>();
  return d;
}

std::string getenvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::shared_ptr<Dialer> directDialer() {
  std::lock_guard lock(directMu());
  return directSlot();
}

void SetDirectDialer(std::shared_ptr<Dialer> d) {
  std::lock_guard lock(directMu());
  directSlot() = std::move(d);
}

runtime::Result<std::shared_ptr<Dialer>> FromURL(const URL* u, std::shared_ptr<Dialer> forward) {
  if (u == nullptr || u->host.empty() || u->scheme.empty())
    return runtime::Fail("proxy: invalid URL");
  std::string user, password;
  if (u->hasUser) {
    user = u->user;
    if (u->hasPassword) password = u->password;
  }
  std::string addr = u->host;
  if (auto hp = addr::SplitHostPort(addr); hp) {
    if (!addr::CheckPort(hp->second)) return runtime::Fail("proxy: invalid port in " + u->host);
  } else {
    addr += ":1080";
    if (!addr::SplitHostPort(addr)) return runtime::Fail("proxy: invalid Host " + u->host);
  }
  if (u->scheme == "socks" || u->scheme == "socks5") {
    return std::shared_ptr<Dialer>(std::make_shared<socks5>(
        std::move(user), std::move(password), "tcp", std::move(addr), std::move(forward)));
  }
  return runtime::Fail("proxy: unknown scheme: " + u->scheme);
}

std::shared_ptr<Dialer> FromEnvironment() {
  auto direct = directDialer();
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = getenvText(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto u = ParseURL(value);
    if (!u) continue;
    auto d = FromURL(&*u, direct);
    if (!d) continue;
    std::string bypass = getenvText("NO_PROXY");
    if (bypass.empty()) bypass = getenvText("no_proxy");
    if (bypass.empty()) return *d;
    auto perHost = std::make_shared<PerHost>(*d, direct);
    perHost->AddFromString(bypass);
    return perHost;
  }
  return direct;
}

PerHost::PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
    : def_(std::move(def)), bypass_(std::move(bypass)) {}

runtime::Result<Conn> PerHost::DialContext(const Context& ctx, std::string_view network,
                                           std::string_view address) {
  auto hp = addr::SplitHostPort(address);
  if (!hp) return runtime::Fail(hp.error());
  return dialerForRequest(hp->first).DialContext(ctx, network, address);
}

Dialer& PerHost::dialerForRequest(std::string_view host) const {
  if (auto ip = addr::ParseIP(host)) {
    for (const auto& net : bypassNetworks_) {
      if (net.Contains(*ip)) return *bypass_;
    }
    for (const auto& listed : bypassIPs_) {
      if (listed == *ip) return *bypass_;
    }
    return *def_;
  }
  for (const auto& zone : bypassZones_) {
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return *bypass_;
  }
  for (const auto& listed : bypassHosts_) {
    if (host == listed) return *bypass_;
  }
  return *def_;
}

void PerHost::AddFromString(std::string_view text) {
  for (std::string_view piece : runtime::Split(text, ",")) {
    std::string_view entry = runtime::TrimASCIISpace(piece);
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      if (auto net = addr::ParseCIDR(entry)) AddNetwork(*net);
    } else if (auto ip = addr::ParseIP(entry)) {
      AddIP(*ip);
    } else if (entry.starts_with("*.")) {
      AddZone(entry.substr(1));
    } else {
      AddHost(entry);
    }
  }
}

void PerHost::AddZone(std::string_view zone) {
  if (zone.starts_with("*")) zone.remove_prefix(1);
  if (zone.ends_with(".")) zone.remove_suffix(1);
  std::string z(zone);
  if (!z.starts_with(".")) z = "." + z;
  bypassZones_.push_back(std::move(z));
}

void PerHost::AddHost(std::string_view host) {
  if (host.ends_with(".")) host.remove_suffix(1);
  bypassHosts_.emplace_back(host);
}

}  // namespace qm::xnet::proxy
