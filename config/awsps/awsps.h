// A small client of the cloud parameter store: the one call the
// configuration reads ("get parameters by path", one level, decrypted,
// paged), signed with Signature Version 4. Credentials and region come from
// the usual chain: the standard environment variables, the shared
// credentials and config files (with the profile variable), then the
// instance metadata service. AWS_ENDPOINT_URL_SSM or AWS_ENDPOINT_URL
// replace the service address; AWS_EC2_METADATA_DISABLED=true turns the
// metadata service off.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/duration.h"
#include "runtime/error.h"
#include "xnet/http.h"

namespace qm::config::awsps {

struct Parameter {
  std::string name;
  std::string value;
};

// One page of an answer; an empty token means the last page.
struct Page {
  std::vector<Parameter> parameters;
  std::string nextToken;
};

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // The parameters directly under `path`, decrypted; `nextToken` is the
  // previous page's token (empty for the first page).
  virtual runtime::Result<Page> GetParametersByPath(std::string_view path,
                                                    std::string_view nextToken) = 0;
};

// Signing credentials. The secret is wiped from memory when a value goes.
struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;

  Credentials() = default;
  Credentials(std::string id, std::string secret, std::string token = "");
  Credentials(const Credentials&) = default;
  Credentials(Credentials&&) = default;
  Credentials& operator=(const Credentials&) = default;
  Credentials& operator=(Credentials&&) = default;
  ~Credentials();
};

// Signs `req` for `service` in `region` at `t`: sets Host (from the URL),
// X-Amz-Date, X-Amz-Security-Token (with a session token) and Authorization.
// Every header of the request is signed. The secret and the derived keys
// appear nowhere but in the signature.
void SignV4(xnet::Request& req, const Credentials& creds, std::string_view region,
            std::string_view service, runtime::WallTime t);

// Where the chain looks; filled from the process environment by
// FromEnvironment, set directly by tests.
struct ChainOptions {
  std::map<std::string, std::string> env;
  // The instance metadata service's base URL; empty when it is disabled.
  std::string metadataEndpoint;
  runtime::Duration metadataTimeout = std::chrono::seconds(1);

  static ChainOptions FromEnvironment();
};

// The region and credentials by the usual chain, or an error that names
// what is missing (never a secret).
runtime::Result<std::string> ResolveRegion(const ChainOptions& opts);
runtime::Result<Credentials> ResolveCredentials(const ChainOptions& opts);

struct ClientOptions {
  std::string region;
  Credentials credentials;
  // Base URL of the service; empty: the regional address.
  std::string endpoint;
  runtime::Duration timeout = std::chrono::seconds(30);
  // The transport; null: a direct one of our own.
  std::shared_ptr<xnet::Transport> transport;
};

class Client : public ParameterStore {
 public:
  explicit Client(ClientOptions opts);
  runtime::Result<Page> GetParametersByPath(std::string_view path,
                                            std::string_view nextToken) override;
  const std::string& Endpoint() const { return endpoint_; }

 private:
  ClientOptions opts_;
  std::string endpoint_;
  xnet::Client http_;
};

// A client over the chain read from the process environment.
runtime::Result<std::unique_ptr<ParameterStore>> NewClient();
runtime::Result<std::unique_ptr<ParameterStore>> NewClient(const ChainOptions& opts);

}  // namespace qm::config::awsps
