#include "xnet/envproxy.h"

#include <gtest/gtest.h>

#include "testing/socks5/env.h"

namespace qm::xnet {
namespace {

std::string proxyFor(const EnvProxyConfig& c, const std::string& url) {
  auto u = proxy::ParseURL(url);
  EXPECT_TRUE(u) << url;
  auto p = c.ProxyFor(*u);
  if (!p) return "error: " + p.error().Text();
  return *p ? (*p)->String() : "direct";
}

TEST(EnvProxy, ChoosesByScheme) {
  EnvProxyConfig c{
      .httpProxy = "http://web.proxy:3128", .httpsProxy = "https://tls.proxy:8443", .noProxy = ""};
  EXPECT_EQ(proxyFor(c, "http://api.test/x"), "http://web.proxy:3128");
  EXPECT_EQ(proxyFor(c, "https://api.test/x"), "https://tls.proxy:8443");
  EXPECT_EQ(proxyFor(EnvProxyConfig{.httpProxy = "http://web.proxy:3128"}, "https://api.test/"),
            "direct");
}

TEST(EnvProxy, ProxyValues) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"web.proxy:3128", "http://web.proxy:3128"},
      {"10.0.0.9:3128", "http://10.0.0.9:3128"},
      {"socks5://sock.lan:1080", "socks5://sock.lan:1080"},
      {"http://agent:pw@web.proxy:3128", "http://agent:pw@web.proxy:3128"},
      {"http://agent:secret@web.proxy:bad",
       R"(error: invalid proxy address "http://web.proxy:bad": parse "http://web.proxy:bad": invalid port ":bad" after host)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxyFor(EnvProxyConfig{.httpsProxy = c.value}, "https://api.test/"), c.want)
        << c.value;
  }
}

TEST(EnvProxy, Bypass) {
  EnvProxyConfig c{
      .httpProxy = "",
      .httpsProxy = "http://web.proxy:3128",
      .noProxy = " Corp.LAN, .svc.lan,*.k8s.lan, 10.0.0.0/8, 192.168.1.5, [fd00::1], db.lan:8443"};
  struct Case {
    std::string url;
    bool direct;
  } cases[] = {
      {"https://corp.lan/", true},   {"https://API.corp.lan/", true},
      {"https://xcorp.lan/", false}, {"https://svc.lan/", false},
      {"https://a.svc.lan/", true},  {"https://k8s.lan/", false},
      {"https://a.k8s.lan/", true},  {"https://10.2.3.4/", true},
      {"https://11.2.3.4/", false},  {"https://192.168.1.5:9/", true},
      {"https://[fd00::1]/", true},  {"https://db.lan:8443/", true},
      {"https://db.lan/", false},    {"https://localhost:1/", true},
      {"https://127.0.0.2/", true},  {"https://[::1]:8/", true},
      {"https://api.test/", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(proxyFor(c, k.url), k.direct ? "direct" : "http://web.proxy:3128") << k.url;
  }
  EXPECT_EQ(proxyFor(EnvProxyConfig{.httpsProxy = "web.proxy:1", .noProxy = "*"}, "https://a.b/"),
            "direct");
}

TEST(EnvProxy, ReadsUpperCaseFirst) {
  testing::socks5::ScopedEnv env(testing::socks5::ScopedEnv::NoProxyVars({
      {"HTTPS_PROXY", "upper.proxy:1"},
      {"https_proxy", "lower.proxy:1"},
      {"http_proxy", "lower.web:2"},
      {"no_proxy", "db.lan"},
  }));
  auto c = EnvProxyConfig::FromEnvironment();
  EXPECT_EQ(c.httpsProxy, "upper.proxy:1");
  EXPECT_EQ(c.httpProxy, "lower.web:2");
  EXPECT_EQ(c.noProxy, "db.lan");
}

}  // namespace
}  // namespace qm::xnet
