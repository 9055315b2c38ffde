#include "sys/ps/bindings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "xnet/addr/addr.h"

namespace qm::sys::ps {
namespace {

using Binds = std::vector<std::string>;

TEST(ParseBindingsTest, Table) {
  struct Case {
    const char* text;
    bool ok;
    Binds bind;
    const char* ns;
    const char* str;  // String() of the result
  };
  const Case cases[] = {
      {"10.0.0.1:6379,10.0.0.2:6379",
       true,
       {"10.0.0.1:6379", "10.0.0.2:6379"},
       "",
       "10.0.0.1:6379,10.0.0.2:6379"},
      // Order is kept as given without resolving, duplicates too.
      {"10.0.0.2:6379,10.0.0.1:6379,10.0.0.2:6379",
       true,
       {"10.0.0.2:6379", "10.0.0.1:6379", "10.0.0.2:6379"},
       "",
       "10.0.0.2:6379,10.0.0.1:6379,10.0.0.2:6379"},
      {"[::1]:6379", true, {"[::1]:6379"}, "", "[::1]:6379"},
      {"[0:0::1]:6379,0:7000", true, {"[::1]:6379", "[::]:7000"}, "", "[::1]:6379,[::]:7000"},
      {"ns@(10.0.0.1:6379)", true, {"10.0.0.1:6379"}, "ns", "ns@(10.0.0.1:6379)"},
      {"blue@(10.0.0.1:6379,[::1]:6380)",
       true,
       {"10.0.0.1:6379", "[::1]:6380"},
       "blue",
       "blue@(10.0.0.1:6379,[::1]:6380)"},
      // Invalid forms.
      {"@(10.0.0.1:6379)", false, {}, "", ""},
      {"ns@(10.0.0.1:6379", false, {}, "", ""},
      {"ns@()", false, {}, "", ""},
      {"ns@10.0.0.1:6379", false, {}, "", ""},
      {"a@(b@(10.0.0.1:6379))", false, {}, "", ""},
      {"10.0.0.1:6379,nonsense", false, {}, "", ""},
      {"10.0.0.1:6379,", false, {}, "", ""},
      {"10.0.0.1:99999", false, {}, "", ""},
      {"", false, {}, "", ""},
      {"redis.example:6379", false, {}, "", ""},  // names only with resolving
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto b = ParseBindings(c.text, false);
    ASSERT_EQ(b.has_value(), c.ok);
    EXPECT_EQ(String(b), c.str);
    if (!b) {
      EXPECT_EQ(GetBinds(b), "");
      EXPECT_FALSE(RequiresIPv6(b));
      continue;
    }
    EXPECT_EQ(b->bind, c.bind);
    EXPECT_EQ(b->ns, c.ns);
  }
}

TEST(ParseBindingsTest, RequiresIPv6AndJoin) {
  struct Case {
    const char* text;
    bool v6;
    const char* binds;
  };
  const Case cases[] = {
      {"10.0.0.1:6379", false, "10.0.0.1:6379"},
      {"10.0.0.1:6379,[::1]:6379", true, "10.0.0.1:6379,[::1]:6379"},
      {"ns@([::1]:6379)", true, "[::1]:6379"},
      // A mapped address has a 4-byte form: not an IPv6 bind.
      {"[::ffff:10.0.0.1]:6379", false, "10.0.0.1:6379"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto b = ParseBindings(c.text, false);
    ASSERT_TRUE(b);
    EXPECT_EQ(RequiresIPv6(b), c.v6);
    EXPECT_EQ(GetBinds(b), c.binds);
  }
  EXPECT_EQ(GetBinds(Bindings{}), "");
  EXPECT_EQ(String(Bindings{{}, "ns"}), "ns@()");
}

// Names resolve through a table; the system resolver is never reached.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prev_ = xnet::addr::SetResolver(
        [this](const std::string& host) -> runtime::Result<std::vector<std::string>> {
          asked_.push_back(host);
          auto it = names_.find(host);
          if (it == names_.end()) return runtime::Fail("lookup " + host + ": no such host");
          return it->second;
        });
  }
  void TearDown() override { xnet::addr::SetResolver(prev_); }

  std::map<std::string, std::vector<std::string>> names_ = {
      {"db.test", {"10.0.0.9", "::1", "10.0.0.2"}},
      {"empty.test", {}},
  };
  std::vector<std::string> asked_;
  xnet::addr::Resolver prev_;
};

TEST_F(ResolveTest, NamesExpandAndBindsSort) {
  auto b = ParseBindings("db.test:6379,10.0.0.2:6379,[::1]:6000", true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bind,
            (Binds{"10.0.0.2:6379", "10.0.0.2:6379", "10.0.0.9:6379", "[::1]:6000", "[::1]:6379"}));
  EXPECT_TRUE(b->RequiresIPv6());
  EXPECT_EQ(asked_, (std::vector<std::string>{"db.test"}));

  b = ParseBindings("ns@(db.test:7000)", true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->String(), "ns@(10.0.0.2:7000,10.0.0.9:7000,[::1]:7000)");
}

TEST_F(ResolveTest, UnresolvableNameGivesNone) {
  EXPECT_FALSE(ParseBindings("10.0.0.1:6379,missing.test:6379", true));
  EXPECT_FALSE(ParseBindings("empty.test:6379", true));
  EXPECT_FALSE(ParseBindings("db.test", true));  // no port
}

TEST(SetDefaultNetNamespaceTest, GivesRunnableAction) {
  auto restore = SetDefaultNetNamespace();
  ASSERT_TRUE(restore);
  restore();
}

}  // namespace
}  // namespace qm::sys::ps
