// The BPF text that keeps only the server's traffic on a capture handle.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "proto/pcap/pkt/pkt.h"
#include "proto/tcp/sniffer/devices/netdevice.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/format.h"

namespace qm::proto::tcp::sniffer {

namespace {

// "<dir> host a or <dir> host b ..." over every bind.
std::string hostList(const std::vector<TCPAddr>& binds, std::string_view dir) {
  std::string out;
  for (const TCPAddr& b : binds) {
    if (!out.empty()) out += " or ";
    out += runtime::Format("%s host %s", dir, b.Addr.String());
  }
  return out;
}

}  // namespace

std::string captureFilter(const std::vector<TCPAddr>& binds, uint32_t subsampling, int vlanLevel,
                          int vlanId, int32_t linkType, std::string_view device) {
  // Keep one client connection in 2^s by the low bits of the client's port.
  // At s = 8 the factor wraps to 0 and the whole byte must be zero.
  const uint32_t s = AppliedSubsampling(subsampling);
  const auto keep = static_cast<uint8_t>(1u << s);
  const bool subsample = keep != 1;
  const std::string mask = (keep != 1 && keep != 0) ? runtime::Format("&%d", keep - 1) : "";

  // libpcap reads a bare "tcp" after "ip proto" as the keyword; the escape
  // makes it the protocol name. IPv6 binds cannot sit under "ip proto".
  const bool allV4 =
      std::all_of(binds.begin(), binds.end(), [](const TCPAddr& b) { return b.Addr.Is4(); });
  std::string text = allV4 ? "ip proto \\tcp and (" : "tcp and (";

  Netdevice shape;
  shape.Binds = binds;
  const int port = shape.Port();
  if (port >= 0 && binds.size() >= 2 && !subsample) {
    text += runtime::Format("(dst port %d and (%s)) or (src port %d and (%s))", port,
                            hostList(binds, "dst"), port, hostList(binds, "src"));
  } else {
    bool first = true;
    for (const TCPAddr& b : binds) {
      if (!first) text += " or ";
      first = false;
      const std::string a = b.Addr.String();
      // tcp[1] and tcp[3] are the low bytes of the source and destination
      // ports: the client's port in each direction. libpcap's tcp[] reads
      // IPv4 only, so IPv6 binds are never thinned.
      if (subsample && b.Addr.Is4()) {
        text += runtime::Format(
            "(dst host %s and dst port %d and tcp[1]%s=0) or (src host %s and src port %d and "
            "tcp[3]%s=0)",
            a, b.Port, mask, a, b.Port, mask);
      } else {
        text += runtime::Format("(dst host %s and dst port %d) or (src host %s and src port %d)", a,
                                b.Port, a, b.Port);
      }
    }
  }
  text += ")";

  if (vlanLevel > 0) {
    if (linkType == pcap::pkt::kLinkEthernet) {
      // Each "vlan" moves libpcap's offsets past one more tag, so the i-th
      // clause matches frames with i tags.
      const std::string whole = "(" + text + ")";
      text = whole;
      for (int i = 0; i < vlanLevel; ++i) {
        if (i == 0 && vlanId != 0) {
          text += runtime::Format(" or ((vlan %d) and %s)", vlanId, whole);
        } else {
          text += runtime::Format(" or (vlan and %s)", whole);
        }
      }
    } else {
      log::Debugln("Cannot support VLAN in", device, "due to DLT:", linkType, "!= DLT_EN10MB");
    }
  }
  return text;
}

}  // namespace qm::proto::tcp::sniffer
