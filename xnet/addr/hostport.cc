/*
 * Text helpers for host and port. SplitHostPort cuts a "host:port" text at its last colon, handles
 * bracketed IPv6 hosts and reports malformed brackets or colons; it leaves the port unchecked.
 * ParseInt reads a signed decimal into int64 with an exact overflow test. CheckPort first requires
 * digits only, then uses ParseInt and a 1..65535 range. JoinHostPort undoes a successful split.
 */
#include "xnet/addr/hostport.h"

#include "runtime/format.h"

namespace qm::xnet::addr {

namespace {

// Every split error takes the form "address <input>: <why>", which the tests compare word for
// word.
runtime::Error addrErr(std::string_view hostport, std::string_view why) {
  return runtime::Error("address " + std::string(hostport) + ": " + std::string(why));
}

}  // namespace

runtime::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  // The last colon separates the port, so "[::1]:80" splits at index 5.
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos)
    return runtime::Fail(addrErr(hostport, "missing port in address"));
  std::string_view host;
  size_t hostFrom = 0, afterHost = 0;
  // Bracketed form. For "[::1]:80", end is 4 and colon is 5, which gives host "::1", hostFrom 1
  // and afterHost 5, so the bracket checks below skip the pair that was just used.
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos)
      return runtime::Fail(addrErr(hostport, "missing ']' in address"));
    // The first ']' must sit directly before the last colon. In "[::1]:80:90" a ':' follows it but
    // is not the last colon, so the error is "too many colons". In "[::1]" nothing follows it, so
    // the error is "missing port".
    if (end + 1 != colon) {
      // Only a ':' may follow the closing bracket, and it must be the last one.
      if (end + 1 < hostport.size() && hostport[end + 1] == ':') {
        return runtime::Fail(addrErr(hostport, "too many colons in address"));
      }
      return runtime::Fail(addrErr(hostport, "missing port in address"));
    }
    host = hostport.substr(1, end - 1);
    hostFrom = 1;
    afterHost = end + 1;
  } else {
    // Unbracketed form: any colon left in the host means an unbracketed IPv6 address, as in
    // "::1:80", and is refused.
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return runtime::Fail(addrErr(hostport, "too many colons in address"));
    }
  }
  // In the unbracketed form both offsets are 0, so any bracket at all fails, as in "a[b:80" or
  // "a]b:80".
  if (hostport.find('[', hostFrom) != std::string_view::npos) {
    return runtime::Fail(addrErr(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', afterHost) != std::string_view::npos) {
    return runtime::Fail(addrErr(hostport, "unexpected ']' in address"));
  }
  // The port is whatever follows the last colon, possibly empty ("a.test:" gives ""). The host may
  // also be empty (":80").
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(hostport.substr(colon + 1)));
}

std::optional<int64_t> ParseInt(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // A bare sign or empty text is no number.
  if (text.empty()) return std::nullopt;
  // The magnitude may reach 2^63 only for a negative value.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    // This test is exact: v*10+d ≤ limit holds exactly when v ≤ (limit−d)/10. For
    // "9223372036854775808", the last step has v=922337203685477580 and d=8 against a bound of
    // 922337203685477579, so it is refused. With a leading '-', the bound is 922337203685477580
    // and the same digits are accepted.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negating in unsigned arithmetic reaches −2^63 without signed overflow; the conversion to
  // int64_t then wraps modulo 2^64.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

runtime::Status CheckPort(std::string_view port) {
  // The digit check runs before ParseInt, so "+80" and "-1" are reported as invalid instead of
  // being read as signed numbers.
  const bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) return runtime::Fail(runtime::Format("invalid port %q", port));
  // Digit strings past int64 range make ParseInt return none, so "99999999999999999999" gets the
  // range message, not the invalid one.
  auto v = ParseInt(port);
  if (!v || *v < 1 || *v > 65535) {
    return runtime::Fail(runtime::Format("port %s is outside 1..65535", port));
  }
  return {};
}

// Any colon in the host is taken as an IPv6 literal and bracketed, so "::1" with "80" gives
// "[::1]:80". An empty host gives ":80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace qm::xnet::addr
