#include "xnet/proxy/socks5.h"

#include <cstdint>
#include <vector>

#include "xnet/addr/hostport.h"
#include "xnet/addr/ip.h"

namespace qm::xnet::proxy {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthNone = 0;
constexpr uint8_t kAuthPassword = 2;
constexpr uint8_t kAuthRefused = 255;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kTypeIPv4 = 1;
constexpr uint8_t kTypeDomain = 3;
constexpr uint8_t kTypeIPv6 = 4;

}  // namespace

std::string_view socks5ReplyText(uint8_t code) {
  switch (code) {
    case 0:
      return "";
    case 1:
      return "general failure";
    case 2:
      return "connection forbidden";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

socks5::socks5(std::string user, std::string password, std::string network, std::string addr,
               std::shared_ptr<Dialer> forward)
    : user_(std::move(user)),
      password_(std::move(password)),
      network_(std::move(network)),
      addr_(std::move(addr)),
      forward_(std::move(forward)) {}

runtime::Result<Conn> socks5::DialContext(const Context& outer, std::string_view network,
                                          std::string_view target) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return runtime::Fail("proxy: no support for SOCKS5 proxy connections of type " +
                         std::string(network));
  }
  // A proxy that accepts and then stays silent must not hold the dial.
  Context ctx = outer.deadline ? outer : outer.WithTimeout(kDefaultHandshakeTimeout);
  auto dialed = forward_->DialContext(ctx, network_, addr_);
  if (!dialed) return runtime::Fail(dialed.error());
  Conn conn = std::move(*dialed);  // closed on every failure below

  auto hp = addr::SplitHostPort(target);
  if (!hp) return runtime::Fail(hp.error());
  const auto& [host, portText] = *hp;
  auto parsed = addr::ParseInt(portText);
  if (!parsed) return runtime::Fail("proxy: failed to parse port number: " + portText);
  int64_t port = *parsed;
  if (port < 1 || port > 65535)
    return runtime::Fail("proxy: port number out of range: " + portText);

  auto ioErr = [&](std::string_view what, const runtime::Error& err) {
    return runtime::Fail(runtime::Error(
        "proxy: " + std::string(what) + " SOCKS5 proxy at " + addr_ + ": " + err.Text(), err));
  };
  auto proxyErr = [&](std::string_view what) {
    return runtime::Fail("proxy: SOCKS5 proxy at " + addr_ + " " + std::string(what));
  };

  bool offerPassword = !user_.empty() && user_.size() <= 255 && password_.size() <= 255;
  std::vector<uint8_t> greeting = {kVersion};
  if (offerPassword) {
    greeting.insert(greeting.end(), {2, kAuthNone, kAuthPassword});
  } else {
    greeting.insert(greeting.end(), {1, kAuthNone});
  }
  if (auto st = conn.WriteAll(ctx, greeting); !st) {
    return ioErr("failed to write greeting to", st.error());
  }
  uint8_t reply[4];
  if (auto st = conn.ReadFull(ctx, {reply, 2}); !st) {
    return ioErr("failed to read greeting from", st.error());
  }
  if (reply[0] != kVersion) return proxyErr("has unexpected version " + std::to_string(reply[0]));
  if (reply[1] == kAuthRefused) return proxyErr("requires authentication");
  if (reply[1] == kAuthPassword && offerPassword) {
    std::vector<uint8_t> auth = {1, static_cast<uint8_t>(user_.size())};
    auth.insert(auth.end(), user_.begin(), user_.end());
    auth.push_back(static_cast<uint8_t>(password_.size()));
    auth.insert(auth.end(), password_.begin(), password_.end());
    if (auto st = conn.WriteAll(ctx, auth); !st) {
      return ioErr("failed to write authentication request to", st.error());
    }
    if (auto st = conn.ReadFull(ctx, {reply, 2}); !st) {
      return ioErr("failed to read authentication reply from", st.error());
    }
    if (reply[1] != 0) return proxyErr("rejected username/password");
  } else if (reply[1] != kAuthNone) {
    // Going on with a method we never offered would speak a protocol the
    // proxy does not expect.
    return proxyErr("chose authentication method " + std::to_string(reply[1]) +
                    " that was not offered");
  }

  std::vector<uint8_t> req = {kVersion, kConnect, 0};
  if (auto ip = addr::ParseIP(host)) {
    req.push_back(ip->Is4() ? kTypeIPv4 : kTypeIPv6);
    req.insert(req.end(), ip->Bytes().begin(), ip->Bytes().end());
  } else {
    if (host.size() > 255) return runtime::Fail("proxy: destination hostname too long: " + host);
    req.push_back(kTypeDomain);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  if (auto st = conn.WriteAll(ctx, req); !st) {
    return ioErr("failed to write connect request to", st.error());
  }

  if (auto st = conn.ReadFull(ctx, {reply, 4}); !st) {
    return ioErr("failed to read connect reply from", st.error());
  }
  if (auto text = socks5ReplyText(reply[1]); !text.empty()) {
    return proxyErr("failed to connect: " + std::string(text));
  }
  size_t addrLen = 0;
  switch (reply[3]) {
    case kTypeIPv4:
      addrLen = 4;
      break;
    case kTypeIPv6:
      addrLen = 16;
      break;
    case kTypeDomain: {
      uint8_t len;
      if (auto st = conn.ReadFull(ctx, {&len, 1}); !st) {
        return ioErr("failed to read domain length from", st.error());
      }
      addrLen = len;
      break;
    }
    default:
      return runtime::Fail("proxy: got unknown address type " + std::to_string(reply[3]) +
                           " from SOCKS5 proxy at " + addr_);
  }
  uint8_t bound[255];
  if (auto st = conn.ReadFull(ctx, {bound, addrLen}); !st) {
    return ioErr("failed to read address from", st.error());
  }
  if (auto st = conn.ReadFull(ctx, {bound, 2}); !st) {
    return ioErr("failed to read port from", st.error());
  }
  return conn;
}

}  // namespace qm::xnet::proxy
