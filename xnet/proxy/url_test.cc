#include "xnet/proxy/url.h"

#include <gtest/gtest.h>

namespace qm::xnet::proxy {
namespace {

TEST(ParseURL, Parts) {
  auto u = ParseURL("HTTPS://agent:pa%40ss@Api.Example.test:8443/v1/x%20y?a=1&b=2#frag");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->user, "agent");
  EXPECT_TRUE(u->hasPassword);
  EXPECT_EQ(u->password, "pa@ss");
  EXPECT_EQ(u->host, "Api.Example.test:8443");
  EXPECT_EQ(u->Hostname(), "Api.Example.test");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/v1/x y");
  EXPECT_EQ(u->rawQuery, "a=1&b=2");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->RequestURI(), "/v1/x y?a=1&b=2");
  EXPECT_EQ(u->Redacted(), "https://Api.Example.test:8443/v1/x y?a=1&b=2#frag");
  EXPECT_EQ(u->String(), "https://agent:pa%40ss@Api.Example.test:8443/v1/x y?a=1&b=2#frag");

  auto v6 = ParseURL("http://[::1]:80");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "80");
  EXPECT_EQ(v6->RequestURI(), "/");

  // Without "//" what follows the scheme is opaque: no host.
  auto opaque = ParseURL("localhost:1080");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->opaque, "1080");
  EXPECT_EQ(opaque->host, "");
}

TEST(ParseURL, ErrorsNeverShowThePassword) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"http://agent:s3cret@proxy.lan:bad/",
       R"(parse "http://proxy.lan:bad/": invalid port ":bad" after host)"},
      {"http://agent:s3cret@[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://agent:s3cret@pro xy.lan",
       R"(parse "http://pro xy.lan": invalid character " " in host name)"},
      {"http://agent:s3%zzet@proxy.lan", R"(parse "http://proxy.lan": invalid userinfo)"},
      {"http://agent:s3\x01@proxy.lan",
       R"(parse "http://proxy.lan": invalid control character in URL)"},
      {"1agent:s3cret@proxy.lan",
       R"(parse "proxy.lan": first path segment in URL cannot contain colon)"},
      {"://agent:s3cret@proxy.lan", R"(parse "://proxy.lan": missing protocol scheme)"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().Text(), c.error);
    EXPECT_EQ(u.error().Text().find("s3"), std::string::npos);
  }
}

}  // namespace
}  // namespace qm::xnet::proxy
