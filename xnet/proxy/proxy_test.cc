#include "xnet/proxy/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/socks5/env.h"
#include "xnet/proxy/socks5.h"

namespace qm::xnet::proxy {
namespace {

// Records what it was asked to dial and connects nowhere.
class recordingDialer final : public Dialer {
 public:
  explicit recordingDialer(std::string name) : name_(std::move(name)) {}
  runtime::Result<Conn> DialContext(const Context&, std::string_view network,
                                    std::string_view address) override {
    calls.push_back(std::string(network) + " " + std::string(address));
    return runtime::Fail(name_);
  }
  std::vector<std::string> calls;

 private:
  std::string name_;
};

using testing::socks5::ScopedEnv;

std::map<std::string, std::optional<std::string>> withVars(
    const std::map<std::string, std::optional<std::string>>& set) {
  return ScopedEnv::NoProxyVars(set);
}

TEST(FromURL, MakesSocks5Dialers) {
  auto fwd = std::make_shared<recordingDialer>("fwd");
  struct Case {
    std::string url, addr, user, password;
  } cases[] = {
      {"socks5://proxy.lan", "proxy.lan:1080", "", ""},
      {"socks://proxy.lan:65535", "proxy.lan:65535", "", ""},
      {"socks5://[::1]", "[::1]:1080", "", ""},
      {"socks5://agent:pa%3Ass@10.0.0.1:1081", "10.0.0.1:1081", "agent", "pa:ss"},
      {"socks5://agent@10.0.0.1:1081", "10.0.0.1:1081", "agent", ""},
      {"socks5://proxy.lan:0000001080", "proxy.lan:0000001080", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u);
    auto d = FromURL(&*u, fwd);
    ASSERT_TRUE(d) << d.error().Text();
    auto* s = dynamic_cast<socks5*>(d->get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), c.addr);
    EXPECT_EQ(s->network(), "tcp");
    EXPECT_EQ(s->user(), c.user);
    EXPECT_EQ(s->password(), c.password);
    EXPECT_EQ(s->forward(), fwd);
  }
}

TEST(FromURL, Errors) {
  auto fwd = std::make_shared<recordingDialer>("fwd");
  EXPECT_EQ(FromURL(nullptr, fwd).error().Text(), "proxy: invalid URL");
  struct Case {
    std::string url, text;
  } cases[] = {
      {"socks5:opaque", "proxy: invalid URL"},
      {"//host:1080", "proxy: invalid URL"},
      {"socks5://proxy.lan:0", "proxy: invalid port in proxy.lan:0"},
      {"socks5://proxy.lan:65536", "proxy: invalid port in proxy.lan:65536"},
      {"socks5://proxy.lan:", "proxy: invalid port in proxy.lan:"},
      {"socks5://fe80::1", "proxy: invalid Host fe80::1"},
      {"http://proxy.lan:3128", "proxy: unknown scheme: http"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    auto d = FromURL(&*u, fwd);
    ASSERT_FALSE(d) << c.url;
    EXPECT_EQ(d.error().Text(), c.text);
  }
}

TEST(FromEnvironment, PicksTheFirstUsableVariable) {
  struct Case {
    std::map<std::string, std::optional<std::string>> vars;
    std::string addr;  // "" for the direct dialer
  } cases[] = {
      {{}, ""},
      {{{"SOCKS_SERVER", "proxy.lan"}}, "proxy.lan:1080"},
      {{{"SOCKS_SERVER", "socks5://proxy.lan:1081"}, {"ALL_PROXY", "socks5://other:1"}},
       "proxy.lan:1081"},
      {{{"ALL_PROXY", "http://web.proxy:3128"}, {"all_proxy", "socks5://low.lan:9"}}, "low.lan:9"},
      {{{"ALL_PROXY", "http://web.proxy:3128"}}, ""},
      {{{"SOCKS_SERVER", ""}, {"all_proxy", "low.lan:1082"}}, "low.lan:1082"},
      {{{"SOCKS_SERVER", "socks5://proxy.lan:0"}}, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env(withVars(c.vars));
    auto d = FromEnvironment();
    if (c.addr.empty()) {
      EXPECT_EQ(d, directDialer());
      continue;
    }
    auto* s = dynamic_cast<socks5*>(d.get());
    ASSERT_NE(s, nullptr) << c.addr;
    EXPECT_EQ(s->addr(), c.addr);
    EXPECT_EQ(s->forward(), directDialer());
  }
}

TEST(FromEnvironment, BypassListWrapsTheSocksDialer) {
  for (const char* var : {"NO_PROXY", "no_proxy"}) {
    ScopedEnv env(withVars({{"SOCKS_SERVER", "proxy.lan"}, {var, "db.lan"}}));
    auto d = FromEnvironment();
    auto* per = dynamic_cast<PerHost*>(d.get());
    ASSERT_NE(per, nullptr) << var;
    EXPECT_EQ(&per->dialerForRequest("db.lan"), directDialer().get());
    auto* s = dynamic_cast<socks5*>(&per->dialerForRequest("api.test"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), "proxy.lan:1080");
  }
}

TEST(PerHost, RoutesByTheBypassList) {
  auto def = std::make_shared<recordingDialer>("proxy");
  auto bypass = std::make_shared<recordingDialer>("direct");
  PerHost p(def, bypass);
  // An IPv6 network holds no IPv4 address (::/64); one written with a mapped
  // address is an IPv4 network.
  p.AddFromString(
      " localhost, 10.0.0.0/8,  *.corp.lan ,192.168.1.5,, db.lan., fd00::/8, bad/99, ::/64,"
      " ::ffff:172.16.0.0/108");
  struct Case {
    std::string host;
    bool direct;
  } cases[] = {
      {"10.1.2.3", true},          {"11.1.2.3", false},    {"::ffff:10.9.9.9", true},
      {"192.168.1.5", true},       {"192.168.1.6", false}, {"localhost", true},
      {"corp.lan", true},          {"db.corp.lan", true},  {"a.b.corp.lan", true},
      {"xcorp.lan", false},        {"db.lan", true},       {"x.db.lan", false},
      {"LOCALHOST", false},        {"fd12::1", true},      {"fe80::1", false},
      {"api.example.test", false}, {"::1", true},          {"0.0.0.1", false},
      {"172.31.0.1", true},        {"1:2::", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(&p.dialerForRequest(c.host), c.direct ? bypass.get() : def.get()) << c.host;
  }

  // Dial splits the address for the choice and passes it on unchanged.
  EXPECT_EQ(p.Dial("tcp", "db.corp.lan:6379").error().Text(), "direct");
  EXPECT_EQ(p.Dial("tcp4", "[fd00::1]:80").error().Text(), "direct");
  EXPECT_EQ(p.Dial("tcp", "api.example.test:443").error().Text(), "proxy");
  EXPECT_EQ(bypass->calls, (std::vector<std::string>{"tcp db.corp.lan:6379", "tcp4 [fd00::1]:80"}));
  EXPECT_EQ(def->calls, (std::vector<std::string>{"tcp api.example.test:443"}));
  EXPECT_EQ(p.Dial("tcp", "no-port").error().Text(), "address no-port: missing port in address");
}

}  // namespace
}  // namespace qm::xnet::proxy
