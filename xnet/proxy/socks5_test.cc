#include "xnet/proxy/socks5.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/task.h"
#include "testing/socks5/loopback.h"
#include "testing/socks5/socks5.h"

namespace qm::xnet::proxy {
namespace {

using testing::socks5::Options;
using testing::socks5::Proxy;
using testing::socks5::Session;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string readN(Conn& c, size_t n) {
  std::string out(n, '\0');
  auto st = c.ReadFull(Context{}.WithTimeout(std::chrono::seconds(5)),
                       {reinterpret_cast<uint8_t*>(out.data()), n});
  return st ? out : "read failed: " + st.error().Text();
}

// A target behind the proxy: sends a banner, then echoes one line.
class Target {
 public:
  Target() {
    auto l = testing::socks5::ListenLoopback();
    EXPECT_TRUE(l.has_value());
    listener_ = *l;
    task_ = runtime::Go("socks5-target", [this] {
      auto c =
          testing::socks5::Accept(listener_.fd, Context{}.WithTimeout(std::chrono::seconds(5)));
      if (!c) return;
      Context ctx = Context{}.WithTimeout(std::chrono::seconds(5));
      if (!c->WriteAll(ctx, bytes("banner"))) return;
      uint8_t buf[4];
      if (c->ReadFull(ctx, buf)) c->WriteAll(ctx, buf);
    });
  }
  ~Target() {
    task_.Join();
    close(listener_.fd);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(listener_.port); }

 private:
  testing::socks5::Listener listener_;
  runtime::Task task_;
};

std::shared_ptr<socks5> dialerFor(const Proxy& p, std::string user = "", std::string pass = "") {
  return std::make_shared<socks5>(std::move(user), std::move(pass), "tcp", p.Addr(),
                                  directDialer());
}

Context fiveSeconds() { return Context{}.WithTimeout(std::chrono::seconds(5)); }

TEST(Socks5, ConnectsAndLeavesTheTargetsBytesUnread) {
  // Whatever the bound address type, the dialer reads exactly the reply and
  // the bytes behind it stay on the connection.
  for (uint8_t type : {1, 3, 4}) {
    SCOPED_TRACE(int(type));
    Target target;
    Proxy proxy(Options{.boundType = type, .afterReply = "after", .forwardTo = target.Addr()});
    ASSERT_TRUE(proxy.Start());
    auto conn = dialerFor(proxy)->DialContext(fiveSeconds(), "tcp", "example.test:443");
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(readN(*conn, 5), "after");
    EXPECT_EQ(readN(*conn, 6), "banner");
    ASSERT_TRUE(conn->WriteAll(fiveSeconds(), bytes("ping")));
    EXPECT_EQ(readN(*conn, 4), "ping");
    conn->Close();
    proxy.Stop();
    auto reqs = proxy.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].greeting, (std::vector<uint8_t>{5, 1, 0}));
    EXPECT_EQ(reqs[0].command, 1);
    EXPECT_EQ(reqs[0].addrType, 3);
    EXPECT_EQ(reqs[0].host, "example.test");
    EXPECT_EQ(reqs[0].port, 443);
  }
}

TEST(Socks5, EncodesTheTargetByKind) {
  struct Case {
    std::string target;
    uint8_t type;
    std::string host;
  } cases[] = {
      {"10.1.2.3:80", 1, "10.1.2.3"},
      {"[::ffff:10.1.2.3]:80", 1, "10.1.2.3"},
      {"[2001:db8::1]:80", 4, "2001:db8::1"},
      {"db.corp.lan:80", 3, "db.corp.lan"},
      {"db.corp.lan:0000000000000000000000080", 3, "db.corp.lan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Refused by the peer, which never dials anything off this machine.
    Proxy proxy(Options{.replyCode = 2});
    ASSERT_TRUE(proxy.Start());
    auto conn = dialerFor(proxy)->DialContext(fiveSeconds(), "tcp", c.target);
    EXPECT_FALSE(conn);
    proxy.Stop();
    auto reqs = proxy.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].addrType, c.type);
    EXPECT_EQ(reqs[0].host, c.host);
    EXPECT_EQ(reqs[0].port, 80);
  }
}

TEST(Socks5, ReplyCodesBecomeTheirTexts) {
  struct Case {
    uint8_t code;
    std::string text;
  } cases[] = {{1, "general failure"},       {2, "connection forbidden"},
               {3, "network unreachable"},   {4, "host unreachable"},
               {5, "connection refused"},    {6, "TTL expired"},
               {7, "command not supported"}, {8, "address type not supported"},
               {9, "unknown error"},         {12, "unknown error"}};
  for (const auto& c : cases) {
    Proxy proxy(Options{.replyCode = c.code});
    ASSERT_TRUE(proxy.Start());
    auto conn = dialerFor(proxy)->DialContext(fiveSeconds(), "tcp", "127.0.0.1:9");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(),
              "proxy: SOCKS5 proxy at " + proxy.Addr() + " failed to connect: " + c.text);
  }
}

// Proxies that answer wrongly or stop half-way, and the text each gives.
TEST(Socks5, BrokenAnswers) {
  using Script = std::function<void(Session&)>;
  auto greetThen = [](std::vector<uint8_t> reply) -> Script {
    return [reply](Session& s) {
      if (!s.ReadGreeting() || !s.Send(std::vector<uint8_t>{5, 0}) || !s.ReadRequest()) return;
      s.Send(reply);
    };
  };
  struct Case {
    std::string name;
    Script script;
    std::string text;  // after "proxy: "; ADDR stands for the proxy's address
  } cases[] = {
      {"closed at once", [](Session& s) { s.ReadGreeting(); },
       "failed to read greeting from SOCKS5 proxy at ADDR: EOF"},
      {"half a greeting reply",
       [](Session& s) {
         if (s.ReadGreeting()) s.Send(std::vector<uint8_t>{5});
       },
       "failed to read greeting from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"wrong version",
       [](Session& s) {
         if (s.ReadGreeting()) s.Send(std::vector<uint8_t>{4, 0});
       },
       "SOCKS5 proxy at ADDR has unexpected version 4"},
      {"no acceptable method",
       [](Session& s) {
         if (s.ReadGreeting()) s.Send(std::vector<uint8_t>{5, 255});
       },
       "SOCKS5 proxy at ADDR requires authentication"},
      {"password method never offered",
       [](Session& s) {
         if (s.ReadGreeting()) s.Send(std::vector<uint8_t>{5, 2});
       },
       "SOCKS5 proxy at ADDR chose authentication method 2 that was not offered"},
      {"GSSAPI never offered",
       [](Session& s) {
         if (s.ReadGreeting()) s.Send(std::vector<uint8_t>{5, 1});
       },
       "SOCKS5 proxy at ADDR chose authentication method 1 that was not offered"},
      {"reply cut after two bytes", greetThen({5, 0}),
       "failed to read connect reply from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"address cut", greetThen({5, 0, 0, 1, 127, 0}),
       "failed to read address from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"no domain length", greetThen({5, 0, 0, 3}),
       "failed to read domain length from SOCKS5 proxy at ADDR: EOF"},
      {"domain cut", greetThen({5, 0, 0, 3, 10, 'a', 'b'}),
       "failed to read address from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"no port", greetThen({5, 0, 0, 1, 127, 0, 0, 1}),
       "failed to read port from SOCKS5 proxy at ADDR: EOF"},
      {"half a port", greetThen({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}),
       "failed to read port from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"unknown address type", greetThen({5, 0, 0, 9}),
       "got unknown address type 9 from SOCKS5 proxy at ADDR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy(c.script);
    ASSERT_TRUE(proxy.Start());
    auto conn = dialerFor(proxy)->DialContext(fiveSeconds(), "tcp", "127.0.0.1:9");
    ASSERT_FALSE(conn);
    std::string want = "proxy: " + c.text;
    want.replace(want.find("ADDR"), 4, proxy.Addr());
    EXPECT_EQ(conn.error().Text(), want);
  }
}

TEST(Socks5, ReplyVersionIsNotChecked) {
  Target target;
  Proxy proxy([&](Session& s) {
    if (!s.ReadGreeting() || !s.Send(std::vector<uint8_t>{5, 0}) || !s.ReadRequest()) return;
    if (!s.Send(std::vector<uint8_t>{0, 0, 0, 1, 127, 0, 0, 1, 0, 80})) return;
    s.Relay(target.Addr());
  });
  ASSERT_TRUE(proxy.Start());
  auto conn = dialerFor(proxy)->DialContext(fiveSeconds(), "tcp", "127.0.0.1:9");
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(readN(*conn, 6), "banner");
  ASSERT_TRUE(conn->WriteAll(fiveSeconds(), bytes("ping")));
  EXPECT_EQ(readN(*conn, 4), "ping");
}

TEST(Socks5, UserAndPassword) {
  Target target;
  Proxy proxy(Options{.user = "agent", .password = "s3cret", .forwardTo = target.Addr()});
  ASSERT_TRUE(proxy.Start());

  auto ok = dialerFor(proxy, "agent", "s3cret")->DialContext(fiveSeconds(), "tcp", "a.test:1");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(readN(*ok, 6), "banner");
  ASSERT_TRUE(ok->WriteAll(fiveSeconds(), bytes("ping")));
  EXPECT_EQ(readN(*ok, 4), "ping");

  auto wrong = dialerFor(proxy, "agent", "guess")->DialContext(fiveSeconds(), "tcp", "a.test:1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "proxy: SOCKS5 proxy at " + proxy.Addr() + " rejected username/password");

  auto none = dialerFor(proxy)->DialContext(fiveSeconds(), "tcp", "a.test:1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "proxy: SOCKS5 proxy at " + proxy.Addr() + " requires authentication");

  proxy.Stop();
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  size_t accepted = 0;
  for (const auto& r : reqs) {
    if (r.authenticated) {
      ++accepted;
      EXPECT_EQ(r.user, "agent");
      EXPECT_EQ(r.password, "s3cret");
      EXPECT_EQ(r.greeting, (std::vector<uint8_t>{5, 2, 0, 2}));
    }
  }
  EXPECT_EQ(accepted, 1u);
}

TEST(Socks5, OffersPasswordOnlyForUsableCredentials) {
  struct Case {
    std::string user, password;
    std::vector<uint8_t> greeting;
  } cases[] = {
      {"", "pw", {5, 1, 0}},
      {std::string(256, 'u'), "pw", {5, 1, 0}},
      {"u", std::string(256, 'p'), {5, 1, 0}},
      {std::string(255, 'u'), std::string(255, 'p'), {5, 2, 0, 2}},
  };
  for (const auto& c : cases) {
    Proxy proxy([](Session& s) { s.ReadGreeting(); });
    ASSERT_TRUE(proxy.Start());
    EXPECT_FALSE(
        dialerFor(proxy, c.user, c.password)->DialContext(fiveSeconds(), "tcp", "a.test:1"));
    proxy.Stop();
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].greeting, c.greeting)
        << c.user.size() << "/" << c.password.size();
  }
}

TEST(Socks5, RefusesBadTargetsAndNetworks) {
  Proxy proxy(Options{});
  ASSERT_TRUE(proxy.Start());
  auto d = dialerFor(proxy);

  auto udp = d->DialContext(fiveSeconds(), "udp", "127.0.0.1:53");
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Text(), "proxy: no support for SOCKS5 proxy connections of type udp");
  EXPECT_EQ(proxy.Accepted(), 0u);

  struct Case {
    std::string target, text;
  } cases[] = {
      {"a.test:http", "proxy: failed to parse port number: http"},
      {"a.test:0", "proxy: port number out of range: 0"},
      {"a.test:65536", "proxy: port number out of range: 65536"},
      {"a.test:-1", "proxy: port number out of range: -1"},
      {"a.test:+80x", "proxy: failed to parse port number: +80x"},
      {"a.test:", "proxy: failed to parse port number: "},
      {"a.test:1000000000000000000", "proxy: port number out of range: 1000000000000000000"},
      {"a.test:9223372036854775808", "proxy: failed to parse port number: 9223372036854775808"},
      {std::string(256, 'n') + ":80",
       "proxy: destination hostname too long: " + std::string(256, 'n')},
      {"a.test", "address a.test: missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = d->DialContext(fiveSeconds(), "tcp", c.target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
  }
  proxy.Stop();
  // The long name was refused after the greeting, before any request.
  for (const auto& r : proxy.Requests()) EXPECT_EQ(r.command, 0);
}

TEST(Socks5, ForwardErrorsComeBackUnchanged) {
  struct failing : Dialer {
    runtime::Error err{"forward down"};
    runtime::Result<Conn> DialContext(const Context&, std::string_view, std::string_view) override {
      return runtime::Fail(err);
    }
  };
  auto fwd = std::make_shared<failing>();
  socks5 d("", "", "tcp", "127.0.0.1:1", fwd);
  auto r = d.Dial("tcp", "a.test:1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fwd->err);
}

TEST(Socks5, SilentProxyEndsAtTheDeadline) {
  Proxy proxy([](Session& s) { s.WaitStop(); });
  ASSERT_TRUE(proxy.Start());
  auto start = std::chrono::steady_clock::now();
  auto r = dialerFor(proxy)->DialContext(Context{}.WithTimeout(std::chrono::milliseconds(100)),
                                         "tcp", "a.test:1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "proxy: failed to read greeting from SOCKS5 proxy at " +
                                  proxy.Addr() + ": i/o timeout");
  EXPECT_TRUE(r.error().Is(ErrTimeout()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Socks5, DeadlineFollowsTheInjectedClock) {
  runtime::FakeClock clock;
  runtime::ScopedClock scoped(clock);
  Proxy proxy([&](Session& s) {
    if (s.ReadGreeting()) clock.Advance(std::chrono::seconds(30));
    s.WaitStop();
  });
  ASSERT_TRUE(proxy.Start());
  auto r = dialerFor(proxy)->DialContext(Context{}.WithTimeout(std::chrono::seconds(30)), "tcp",
                                         "a.test:1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout())) << r.error().Text();
}

TEST(Socks5, SilentProxyIsCancellable) {
  runtime::Done cancel;
  // The proxy fires the client's cancel once it has the greeting, then says
  // nothing: only the cancel can end the dial.
  Proxy proxy([cancel](Session& s) {
    if (s.ReadGreeting()) cancel.Close();
    s.WaitStop();
  });
  ASSERT_TRUE(proxy.Start());
  auto r = dialerFor(proxy)->DialContext(Context{std::nullopt, cancel}, "tcp", "a.test:1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "proxy: failed to read greeting from SOCKS5 proxy at " +
                                  proxy.Addr() + ": operation was canceled");
}

}  // namespace
}  // namespace qm::xnet::proxy
