#include "xnet/envproxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "runtime/format.h"
#include "runtime/strings.h"
#include "xnet/addr/hostport.h"
#include "xnet/addr/ip.h"

namespace qm::xnet {

namespace {

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    // An empty variable counts as unset, so an empty HTTP_PROXY falls through to http_proxy.
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return "";
}

bool isLoopback(const addr::IP& ip) {
  // All of 127/8 is loopback for IPv4, but for IPv6 only ::1. Mapped loopback addresses already
  // arrive in 4-byte form.
  if (ip.Is4()) return ip.Bytes()[0] == 127;
  auto b = ip.As16();
  return std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
}

// False when `host` (lower case, no brackets) at `port` is to be reached
// without the proxy.
bool useProxy(std::string_view noProxy, const std::string& host, const std::string& port) {
  // An empty host always goes through the proxy.
  if (host.empty()) return true;
  if (host == "localhost") return false;
  auto ip = addr::ParseIP(host);
  if (ip && isLoopback(*ip)) return false;

  // The list is lowered to match host, which the caller has already lowered.
  std::string list = runtime::LowerASCII(noProxy);
  for (std::string_view piece : runtime::Split(list, ",")) {
    std::string_view entry = runtime::TrimASCIISpace(piece);
    if (entry.empty()) continue;
    if (entry == "*") return false;
    // CIDR entries can only match hosts that are IP literals.
    if (auto net = addr::ParseCIDR(entry)) {
      if (ip && net->Contains(*ip)) return false;
    } else {
      // An entry without a colon fails to split and is used whole as the host, with any port. An
      // entry like "[::1]" loses its brackets.
      std::string phost(entry), pport;
      if (auto hp = addr::SplitHostPort(entry)) {
        phost = hp->first;
        pport = hp->second;
      } else if (entry.front() == '[' && entry.back() == ']') {
        phost = std::string(entry.substr(1, entry.size() - 2));
      }
      // An entry port matches only the identical port text, so "080" does not match "80".
      bool portOk = pport.empty() || pport == port;
      if (auto pip = addr::ParseIP(phost)) {
        if (ip && *ip == *pip && portOk) return false;
      } else if (!phost.empty() && portOk) {
        // "example.com" becomes ".example.com" with alsoExact set, so it matches "a.example.com"
        // by suffix and "example.com" exactly. "*.example.com" becomes ".example.com" without
        // alsoExact, so it matches subdomains only.
        if (phost.starts_with("*.")) phost.erase(0, 1);
        bool alsoExact = phost.front() != '.';
        if (alsoExact) phost = "." + phost;
        if (host.ends_with(phost)) return false;
        if (alsoExact && host == std::string_view(phost).substr(1)) return false;
      }
    }
  }
  return true;
}

}  // namespace

EnvProxyConfig EnvProxyConfig::FromEnvironment() {
  EnvProxyConfig c;
  c.httpProxy = envAny("HTTP_PROXY", "http_proxy");
  c.httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
  c.noProxy = envAny("NO_PROXY", "no_proxy");
  return c;
}

runtime::Result<std::optional<proxy::URL>> EnvProxyConfig::ProxyFor(
    const proxy::URL& target) const {
  const std::string* value = nullptr;
  // When the target URL has no port, the scheme's default is used so that port-qualified bypass
  // entries still apply.
  std::string port = target.Port();
  if (target.scheme == "https") {
    value = &httpsProxy;
    if (port.empty()) port = "443";
  } else if (target.scheme == "http") {
    value = &httpProxy;
    if (port.empty()) port = "80";
  }
  // Other schemes, or an empty variable, mean a direct connection: success with no proxy.
  if (value == nullptr || value->empty()) return std::nullopt;
  if (!useProxy(noProxy, runtime::LowerASCII(target.Hostname()), port)) return std::nullopt;

  auto u = proxy::ParseURL(*value);
  auto usable = [](const proxy::URL& p) {
    return p.scheme == "http" || p.scheme == "https" || p.scheme == "socks5" ||
           p.scheme == "socks5h";
  };
  // The retry happens only when the first parse failed or gave an unusable scheme and the value
  // has no "://". A successful retry replaces the earlier result.
  if ((!u || !usable(*u)) && value->find("://") == std::string::npos) {
    // "proxy.lan:3128" and the like name an http proxy.
    if (auto withScheme = proxy::ParseURL("http://" + *value)) u = std::move(withScheme);
  }
  if (!u) {
    return runtime::Fail(
        runtime::Format("invalid proxy address %q: %v", proxy::StripUserinfo(*value), u.error()));
  }
  // A value that parses but has a scheme outside the four, or no host, is an error rather than a
  // direct connection.
  if (!usable(*u) || u->host.empty()) {
    return runtime::Fail(runtime::Format("invalid proxy address %q", proxy::StripUserinfo(*value)));
  }
  return std::optional<proxy::URL>(std::move(*u));
}

}  // namespace qm::xnet
