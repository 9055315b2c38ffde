// Parsers of IP addresses and of "address:port" bind texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "xnet/addr/ip.h"

namespace qm::xnet::addr {

// An IPv4 or IPv6 address, optionally in brackets; 4 bytes when it has a
// 4-byte form (IPv4-mapped IPv6 included), else 16.
std::optional<IP> GetIP(std::string_view text);
// The canonical text of GetIP's address (dotted decimal, or IPv6 as RFC
// 5952 writes it), or "".
std::string GetIPStr(std::string_view text);

// "a.b.c.d:port" or "[v6]:port" in canonical form for "[addr]:port",
// "addr:port", "0:port" (the IPv6 unspecified address) or an unbracketed
// IPv6 address with a port; "" for anything else.
std::string GetBindStr(std::string_view text);

// Host and port of "host:port" or "[host]:port"; "" and 0 when refused.
std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text);

// The bind texts of `text`: GetBindStr's one when it gives one, else one for
// each address the host name resolves to, in the resolver's order. Empty on
// any failure.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

// Resolves a host name to address texts, in the resolver's order.
using Resolver = std::function<runtime::Result<std::vector<std::string>>(const std::string& host)>;
// The system's resolver (getaddrinfo).
runtime::Result<std::vector<std::string>> SystemResolve(const std::string& host);
// Replaces the resolver that GetOrResolveBindStr uses (empty: the system's);
// gives the previous one. For tests.
Resolver SetResolver(Resolver r);

}  // namespace qm::xnet::addr
