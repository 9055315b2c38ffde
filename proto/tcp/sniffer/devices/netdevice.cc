/*
 * Text forms of TCP endpoints and capture devices, plus the shared-port query. Port() reports a
 * port only when every bind agrees on it. String() lists the error and loopback markers before the
 * binds.
 */
#include "proto/tcp/sniffer/devices/netdevice.h"

#include <string>

#include "xnet/addr/hostport.h"

namespace qm::proto::tcp::sniffer {

std::string TCPAddr::String() const {
  return xnet::addr::JoinHostPort(Addr.String(), std::to_string(Port));
}

int Netdevice::Port() const {
  if (Binds.empty()) return -1;
  const int port = Binds.front().Port;
  for (const TCPAddr& b : Binds) {
    if (b.Port != port) return -1;
  }
  return port;
}

std::string Netdevice::String() const {
  std::string out = Name;
  out += '(';
  if (Err) out += "Error ";
  if (IsLoopback) out += "IsLoopback ";
  for (size_t i = 0; i < Binds.size(); ++i) {
    if (i > 0) out += " | ";
    out += Binds[i].String();
  }
  out += ')';
  return out;
}

}  // namespace qm::proto::tcp::sniffer
