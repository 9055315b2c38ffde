/*
 * Tests SignV4 against botocore by running a Python script on the same request and comparing the
 * Authorization headers. Also tests the credential and region chain with temporary INI files, and
 * with a local HTTP server acting as the metadata service. The botocore comparisons need
 * /usr/bin/python3 with botocore installed. Without them the helper returns an empty string and
 * the equality checks fail.
 */
#include "config/awsps/awsps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "runtime/strings.h"
#include "testing/httpserver/httpserver.h"

namespace qm::config::awsps {
namespace {

namespace hs = qm::testing::httpserver;
namespace fs = std::filesystem;

// The Authorization header that botocore gives the same request, signed
// with the same credentials at the time of its X-Amz-Date.
std::string BotocoreAuthorization(const std::string& method, const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& body, const Credentials& c,
                                  const std::string& region, const std::string& amzDate) {
  // The script pins botocore's clock to the given X-Amz-Date, signs for "ssm" and prints only the
  // header. An empty token becomes None, so no session token is signed.
  static const char* script = R"PY(
import datetime, json, sys
from unittest import mock
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
d = json.load(open(sys.argv[1]))
req = AWSRequest(method=d["method"], url=d["url"], data=d["body"].encode(), headers=d["headers"])
when = datetime.datetime.strptime(d["date"], "%Y%m%dT%H%M%SZ")
with mock.patch("botocore.auth.datetime") as m:
    m.datetime.utcnow.return_value = when
    SigV4Auth(Credentials(d["id"], d["secret"], d["token"] or None), "ssm", d["region"]).add_auth(req)
print(req.headers["Authorization"], end="")
)PY";
  nlohmann::json in = {{"method", method},
                       {"url", url},
                       {"body", body},
                       {"id", c.accessKeyId},
                       {"secret", c.secretAccessKey},
                       {"token", c.sessionToken},
                       {"region", region},
                       {"date", amzDate}};
  in["headers"] = nlohmann::json::object();
  for (const auto& [k, v] : headers) in["headers"][k] = v;
  // The directory is named by process id so that concurrent test processes do not share files. It
  // is removed after the run.
  std::string dir = fs::temp_directory_path() / ("qm-awsps-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir + "/in.json") << in.dump();
  std::ofstream(dir + "/sign.py") << script;
  std::string cmd = "/usr/bin/python3 " + dir + "/sign.py " + dir + "/in.json";
  std::string out;
  // If the command cannot start, out stays empty. The script's exit status is not checked.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  fs::remove_all(dir);
  return out;
}

// The names listed in SignedHeaders=... of an Authorization header.
std::vector<std::string> SignedHeaders(const std::string& auth) {
  // Expects "SignedHeaders=" followed later by a comma; 14 is the length of that marker.
  auto at = auth.find("SignedHeaders=") + 14;
  std::string_view names(auth.data() + at, auth.find(',', at) - at);
  std::vector<std::string> out;
  for (auto n : runtime::Split(names, ";")) out.emplace_back(n);
  return out;
}

// Sends one real request through Client to a local server and checks what arrived: the token
// header, the exact signed-header list and, rebuilt from the recorded headers and body, botocore's
// signature.
TEST(SignV4, MatchesBotocoreOnTheWire) {
  hs::ServerOptions so;
  so.handler = [](const hs::Request&, hs::Response& r) { r.body = R"({"Parameters":[]})"; };
  hs::Server srv(so);
  ASSERT_TRUE(srv.Start());
  ClientOptions o;
  o.region = "eu-central-1";
  o.credentials =
      Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "sess/tok+en");
  o.endpoint = srv.URL();
  Client client(o);
  auto page = client.GetParametersByPath("/qm/prod/", "tok-1");
  ASSERT_TRUE(page) << page.error().Text();

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  std::string auth = r.Header("Authorization");
  EXPECT_EQ(r.Header("X-Amz-Security-Token"), "sess/tok+en");
  EXPECT_EQ(SignedHeaders(auth),
            (std::vector<std::string>{"content-type", "host", "x-amz-date", "x-amz-security-token",
                                      "x-amz-target"}));
  // x-amz-date and x-amz-security-token are left out because botocore adds them itself from the
  // date and credentials it is given.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& name : SignedHeaders(auth)) {
    if (name != "x-amz-date" && name != "x-amz-security-token")
      headers.emplace_back(name, r.Header(name));
  }
  // The URL gets "/" because Client appends it to a bare endpoint before signing.
  EXPECT_EQ(auth, BotocoreAuthorization("POST", srv.URL() + "/", headers, r.body, o.credentials,
                                        o.region, r.Header("X-Amz-Date")));
  // No received header may contain the start of the secret key.
  for (const auto& [k, v] : r.header) {
    EXPECT_EQ(v.find("wJalrXUtnFEMI"), std::string::npos) << k;
  }
}

// Signs without sending. It covers query sorting and re-encoding, a non-root path, Host with the
// default port dropped, and blank collapsing in a header value.
TEST(SignV4, PathQueryAndHeaderSpacesMatchBotocore) {
  xnet::Request req;
  req.method = "GET";
  req.url = "https://ssm.us-west-2.amazonaws.com/some/path?b=2&a=1&c=x%2Fy~z";
  req.header.Set("X-Custom", "  two   words ");
  Credentials c("AKID2", "secret2");
  // 2026-12-15T13:22:02Z
  auto t = runtime::WallTime(std::chrono::seconds(1797340922));
  SignV4(req, c, "us-west-2", "ssm", t);
  EXPECT_EQ(req.header.Get("X-Amz-Date"), "20261215T132202Z");
  EXPECT_EQ(req.header.Get("Host"), "ssm.us-west-2.amazonaws.com");
  // Credentials without a session token add no security-token header.
  EXPECT_FALSE(req.header.Has("X-Amz-Security-Token"));
  EXPECT_EQ(req.header.Get("Authorization"),
            BotocoreAuthorization("GET", req.url, {{"X-Custom", "  two   words "}}, "", c,
                                  "us-west-2", "20261215T132202Z"));
}

// Each test gets a fresh directory for its INI files, removed again in TearDown.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qm-chain-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
  fs::path dir;
};

// Walks the chain step by step. It starts with the default profile from both files, then
// AWS_PROFILE switching both files, then a profile whose keys sit only in the config file. Last,
// environment variables override everything.
TEST_F(ChainTest, EnvironmentThenSharedFilesWithProfile) {
  ChainOptions o;
  o.env["AWS_SHARED_CREDENTIALS_FILE"] =
      Write("credentials",
            "[default]\naws_access_key_id = AKDEF\n"
            "aws_secret_access_key = sdef\n"
            "# comment\n[dev]\naws_access_key_id=AKDEV\n"
            "aws_secret_access_key = sdev\naws_session_token = tdev\n");
  o.env["AWS_CONFIG_FILE"] =
      Write("config",
            "[default]\nregion = us-east-2\n[profile dev]\nregion=ap-south-1\n"
            "[profile cfgonly]\naws_access_key_id = AKCFG\n"
            "aws_secret_access_key = scfg\n");
  auto c = ResolveCredentials(o);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->accessKeyId, "AKDEF");
  EXPECT_EQ(*ResolveRegion(o), "us-east-2");

  o.env["AWS_PROFILE"] = "dev";
  c = ResolveCredentials(o);
  EXPECT_EQ(c->accessKeyId, "AKDEV");
  EXPECT_EQ(c->secretAccessKey, "sdev");
  EXPECT_EQ(c->sessionToken, "tdev");
  EXPECT_EQ(*ResolveRegion(o), "ap-south-1");

  o.env["AWS_PROFILE"] = "cfgonly";
  EXPECT_EQ(ResolveCredentials(o)->accessKeyId, "AKCFG");
  // cfgonly has no region and metadataEndpoint is empty, so region resolution fails.
  EXPECT_FALSE(ResolveRegion(o));

  o.env["AWS_ACCESS_KEY_ID"] = "AKENV";
  o.env["AWS_SECRET_ACCESS_KEY"] = "senv";
  o.env["AWS_REGION"] = "eu-north-1";
  EXPECT_EQ(ResolveCredentials(o)->accessKeyId, "AKENV");
  EXPECT_EQ(*ResolveRegion(o), "eu-north-1");
}

// With HOME at an empty directory and no metadata endpoint, both chains fail with their fixed
// messages, and NewClient reports the region error.
TEST_F(ChainTest, NothingFound) {
  ChainOptions o;
  o.env["HOME"] = dir.string();  // no .aws below it
  auto c = ResolveCredentials(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(),
            "no credentials: none in the environment, the shared files or the instance metadata");
  auto made = NewClient(o);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "no region: set AWS_REGION or a region in the config file");
}

// The fake service answers 401 to any read without the token. Successful reads therefore show that
// the token was fetched first and then sent.
TEST_F(ChainTest, InstanceMetadataWithTokenFirst) {
  hs::ServerOptions so;
  so.handler = [](const hs::Request& r, hs::Response& resp) {
    if (r.method == "PUT" && r.target == "/latest/api/token") {
      resp.body = "md-token";
      return;
    }
    if (r.Header("X-aws-ec2-metadata-token") != "md-token") {
      resp.status = 401;
      return;
    }
    if (r.target == "/latest/meta-data/placement/region") {
      resp.body = "sa-east-1";
    } else if (r.target == "/latest/meta-data/iam/security-credentials/") {
      resp.body = "agent-role\n";
    } else if (r.target == "/latest/meta-data/iam/security-credentials/agent-role") {
      resp.body =
          R"({"Code":"Success","AccessKeyId":"ASIAMD","SecretAccessKey":"smd","Token":"tmd"})";
    } else {
      resp.status = 404;
    }
  };
  hs::Server srv(so);
  ASSERT_TRUE(srv.Start());
  ChainOptions o;
  o.env["HOME"] = dir.string();
  o.metadataEndpoint = srv.URL();
  EXPECT_EQ(*ResolveRegion(o), "sa-east-1");
  auto c = ResolveCredentials(o);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->accessKeyId, "ASIAMD");
  EXPECT_EQ(c->secretAccessKey, "smd");
  EXPECT_EQ(c->sessionToken, "tmd");
  auto reqs = srv.Requests();
  // ResolveRegion runs first, so request 0 is its token PUT.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].Header("X-aws-ec2-metadata-token-ttl-seconds"), "21600");

  // The switch that every test sets turns the service off.
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  // FromEnvironment reads the real process environment, which is why setenv is used here rather
  // than o.env.
  EXPECT_EQ(ChainOptions::FromEnvironment().metadataEndpoint, "");
}

}  // namespace
}  // namespace qm::config::awsps
