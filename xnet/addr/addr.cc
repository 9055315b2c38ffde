#include "xnet/addr/addr.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace qm::xnet::addr {

namespace {

// A non-empty run of decimal digits worth 0 to 65535; leading zeros allowed.
std::optional<uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // The check after each digit keeps v small: "65536" fails at its last digit, and "080" gives
    // 80.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::string bindText(const IP& ip, uint16_t port) {
  if (ip.Is4()) return ip.String() + ":" + std::to_string(port);
  return "[" + ip.String() + "]:" + std::to_string(port);
}

std::string bindOf(std::string_view addr, std::string_view port) {
  auto ip = GetIP(addr);
  auto p = parsePort(port);
  if (!ip || !p) return "";
  return bindText(*ip, *p);
}

std::mutex resolverMu;
Resolver resolver;

}  // namespace

std::optional<IP> GetIP(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  return ParseIP(text);
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? ip->String() : "";
}

std::string GetBindStr(std::string_view text) {
  // Three characters is the shortest form accepted, for example "0:1".
  if (text.size() < 3) return "";
  if (text.front() == '[') {
    std::string_view rest = text.substr(1);
    auto sep = rest.find("]:");
    // Exactly one "]:" is allowed, so "[a]:1]:2" is rejected.
    if (sep == std::string_view::npos || rest.find("]:", sep + 2) != std::string_view::npos) {
      return "";
    }
    std::string_view addr = rest.substr(0, sep);
    if (addr.size() <= 1) return "";
    return bindOf(addr, rest.substr(sep + 2));
  }
  auto colons = std::count(text.begin(), text.end(), ':');
  auto last = text.rfind(':');
  if (colons == 1) {
    std::string_view addr = text.substr(0, last);
    std::string_view port = text.substr(last + 1);
    if (addr.size() > 6) return bindOf(addr, port);
    if (addr == "0") {
      auto p = parsePort(port);
      return p ? "[::]:" + std::to_string(*p) : "";
    }
    return "";
  }
  // Unbracketed IPv6 uses the last colon as the port separator: "::1:80" splits into "::1" and
  // "80".
  if (colons > 1) return bindOf(text.substr(0, last), text.substr(last + 1));
  return "";
}

std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" \t,@!") != std::string_view::npos) return {"", 0};
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) return {"", 0};
  auto port = parsePort(text.substr(colon + 1));
  if (!port) return {"", 0};
  std::string_view host = text.substr(0, colon);
  // One bracket is stripped from each side, so "[::1]:443" gives "::1" and 443; any bracket left
  // over rejects the text.
  if (text.front() == '[') host.remove_prefix(1);
  if (host.ends_with("]")) host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {"", 0};
  return {std::string(host), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  if (auto bind = GetBindStr(text); !bind.empty()) return {bind};
  auto [host, port] = SplitHostAndPort(text);
  if (host.empty()) return {};
  Resolver r;
  {
    std::lock_guard lock(resolverMu);
    r = resolver;
  }
  // A resolver that is set replaces the system lookup completely.
  auto addrs = r ? r(host) : SystemResolve(host);
  if (!addrs) return {};
  std::vector<std::string> out;
  for (const auto& a : *addrs) {
    auto ip = GetIP(a);
    // Entries that do not parse are skipped; if none parse, the result is empty.
    if (!ip) continue;
    // String() already writes a mapped address in dotted form.
    out.push_back(bindText(*ip, port));
  }
  return out;
}

runtime::Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return runtime::Fail("lookup " + host + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    std::optional<IP> ip;
    if (ai->ai_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      ip = IP::V4(b);
    } else if (ai->ai_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      ip = IP::V6(b);
    }
    // Families other than IPv4 and IPv6 are dropped.
    if (ip) out.push_back(ip->String());
  }
  freeaddrinfo(res);
  return out;
}

Resolver SetResolver(Resolver r) {
  std::lock_guard lock(resolverMu);
  // The previous resolver is returned so that the caller can put it back.
  return std::exchange(resolver, std::move(r));
}

}  // namespace qm::xnet::addr
