// Splitting and joining "host:port" texts, IPv6 hosts in brackets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/error.h"

namespace qm::xnet::addr {

// Splits "host:port", "[v6host]:port" or ":port" into host and port text.
// The port is not checked. Errors read "address X: missing port in address"
// and the like.
runtime::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// A decimal integer: an optional sign, then one or more digits (leading
// zeros allowed); none when the text is no such number or the value does not
// fit in 64 bits.
std::optional<int64_t> ParseInt(std::string_view text);

// Whether `port` is a port number a peer can have: decimal digits only,
// worth 1 to 65535 (leading zeros allowed). Errors read `invalid port "x"`
// and "port 0 is outside 1..65535".
runtime::Status CheckPort(std::string_view port);

// Joins host and port, bracketing a host that holds ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace qm::xnet::addr
