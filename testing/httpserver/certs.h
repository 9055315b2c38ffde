// A certificate authority made at test time, and the server certificates
// it signs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace qm::testing::httpserver {

struct KeyPair {
  std::string certPEM;
  std::string keyPEM;
};

class TestCA {
 public:
  // A new CA with a fresh P-256 key, valid from an hour ago for a day.
  static runtime::Result<TestCA> Make(const std::string& commonName = "qm test CA");

  const std::string& CertPEM() const { return self_.certPEM; }

  // A server certificate for the DNS names and IP addresses given.
  runtime::Result<KeyPair> Issue(const std::vector<std::string>& dnsNames,
                                 const std::vector<std::string>& ips) const;
  // The usual one: localhost, api.test, 127.0.0.1 and ::1.
  runtime::Result<KeyPair> IssueLoopback() const;

 private:
  KeyPair self_;
};

// Writes `text` to a new file in a fresh temporary directory; gives its path.
runtime::Result<std::string> WriteTempFile(const std::string& name, const std::string& text);

}  // namespace qm::testing::httpserver
