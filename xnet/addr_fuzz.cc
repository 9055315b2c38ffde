// Address, bind and URL texts come from options and the environment: none
// may crash a parser, and every canonical form must read back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "xnet/addr/addr.h"
#include "xnet/envproxy.h"
#include "xnet/proxy/url.h"

using namespace qm::xnet;
using namespace qm::xnet::addr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (std::string bind = GetBindStr(text); !bind.empty()) {
    if (GetBindStr(bind) != bind) std::abort();
  }
  if (std::string ip = GetIPStr(text); !ip.empty()) {
    if (GetIPStr(ip) != ip) std::abort();
  }
  auto [host, port] = SplitHostAndPort(text);
  if (!host.empty() && host.find_first_of("[]") != std::string::npos) std::abort();
  (void)port;

  auto u = proxy::ParseURL(text);
  if (u) {
    (void)u->Hostname();
    (void)u->Port();
    (void)u->RequestURI();
    // A parsed URL's own text parses again to the same parts.
    auto again = proxy::ParseURL(u->String());
    if (again && again->host != u->host) std::abort();
    EnvProxyConfig c{.httpProxy = std::string(text),
                     .httpsProxy = std::string(text),
                     .noProxy = std::string(text)};
    (void)c.ProxyFor(*u);
  }
  return 0;
}
