// A SOCKS5 client dialer: CONNECT (RFC 1928) with optional user name and
// password (RFC 1929).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "xnet/proxy/proxy.h"

namespace qm::xnet::proxy {

// How long a handshake may take when the caller sets no deadline.
inline constexpr Duration kDefaultHandshakeTimeout = std::chrono::seconds(30);

class socks5 final : public Dialer {
 public:
  socks5(std::string user, std::string password, std::string network, std::string addr,
         std::shared_ptr<Dialer> forward);

  // One CONNECT exchange on a new connection to the proxy. The whole
  // exchange is bounded by the context (or kDefaultHandshakeTimeout) and
  // reads exactly the proxy's answer, so the connection then carries the
  // target's bytes only.
  runtime::Result<Conn> DialContext(const Context& ctx, std::string_view network,
                                    std::string_view target) override;

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& network() const { return network_; }
  const std::string& addr() const { return addr_; }
  const std::shared_ptr<Dialer>& forward() const { return forward_; }

 private:
  std::string user_;
  std::string password_;
  std::string network_;
  std::string addr_;
  std::shared_ptr<Dialer> forward_;
};

// The text of a CONNECT reply code; "" for success.
std::string_view socks5ReplyText(uint8_t code);

}  // namespace qm::xnet::proxy
