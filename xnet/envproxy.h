// The per-request proxy choice that HTTP clients conventionally take from
// HTTPS_PROXY, HTTP_PROXY and NO_PROXY (or their lower-case forms).
#pragma once

#include <optional>
#include <string>

#include "runtime/error.h"
#include "xnet/proxy/url.h"

namespace qm::xnet {

struct EnvProxyConfig {
  std::string httpProxy{};   // HTTP_PROXY, else http_proxy
  std::string httpsProxy{};  // HTTPS_PROXY, else https_proxy
  std::string noProxy{};     // NO_PROXY, else no_proxy

  static EnvProxyConfig FromEnvironment();

  // The proxy for a request to `target`: the variable of its scheme, unless
  // the host is localhost or a loopback address, or the bypass list names
  // it. Bypass entries: "*" (every host), CIDR networks, IP addresses, and
  // domains ("example.com" covers it and its subdomains, ".example.com" and
  // "*.example.com" the subdomains only), each optionally with ":port".
  // Names compare without case. A proxy value without "://" names an http
  // proxy.
  runtime::Result<std::optional<proxy::URL>> ProxyFor(const proxy::URL& target) const;
};

}  // namespace qm::xnet
